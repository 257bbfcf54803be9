#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/ from the fixtures in
tests/data and a few crafted inputs. Run it again after changing a target's input layout; the
files it writes are committed. Inputs kept from findings live beside them as finding-*."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")


def data(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def wav_samples(name):
    raw = data(name)
    at = raw.index(b"data") + 8  # little-endian 16-bit samples follow the data chunk header
    return raw[at:]


def write(target, name, payload):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(payload)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


pcm = wav_samples("speech_en_us.wav")[2000:]
coded0 = data("speech_en_us.flavor0.coded")[29 * 8:]
coded1 = data("speech_it_it.flavor1.coded")[19 * 10:]

# decode_fuzzer: flavor and call size byte (chunk = 1 + 3 (b >> 1)), mask, packet bytes.
write("decode_fuzzer", "flavor0_blocks", bytes([19 << 1 | 0]) + u32(0xFFFFFFFF) + coded0[:29 * 6])
write("decode_fuzzer", "flavor1_lost", bytes([6 << 1 | 1]) + u32(0x0000F0F5) + coded1[:19 * 6])

# encode_fuzzer: flavor byte, samples.
write("encode_fuzzer", "flavor0_speech", b"\x00" + pcm[:288 * 2 * 2])
write("encode_fuzzer", "flavor1_speech", b"\x01" + pcm[4000:4000 + 144 * 2 * 2])

# resource_files_fuzzer: a registry file and a string table file.
registry = (b"lowvox-registry 1\n"
            b"key Software\\Korvanta\\Languages\\Locale\nvalue 1031\n"
            b"key Software\\Korvanta\\Languages\\32bit\\1031\\Lumora Player\\4.0\\a.lvxstr\n"
            b"key Software\\Korvanta\\Languages\\32bit\\1031\\Lumora Player\\4.0\\b.lvxstr\n"
            b"value 100%25\nend\n")
strings_a = b"lowvox-strings 1\n1301 6,5 kbit/s Sprache\n1341 Zeile%0D%0Azwei\nend\n"
strings_b = b"lowvox-strings 1\n1302 8,5 kbit/s Sprache\n1321 Diese Einstellung\nend\n"
write("resource_files_fuzzer", "registry", registry)
write("resource_files_fuzzer", "strings", strings_a)

# entry_points_fuzzer: calls (see entry_points_fuzzer.cpp for each call's bytes).
SET_FLAVOR, INIT_ENC, ENCODE, FREE_ENC, INIT_DEC, DECODE, FREE_DEC, COUNTS, PROPERTY = range(9)


def set_flavor(f):
    return bytes([SET_FLAVOR, 1, f])


def decode(length, mask_selector, payload=None, mask=0):
    # mask selector 0: none good, 1: all good, 2: the 32-bit mask that follows
    tail = u32(mask) if mask_selector == 2 else b""
    if payload is None:  # a fixed pattern of the given length
        head = bytes([DECODE, 0xC0]) + u16(length) if length > 63 else bytes([DECODE, 0x40 | length])
        return head + bytes([mask_selector]) + tail
    head = bytes([DECODE, 0x80]) + u16(length) if length > 63 else bytes([DECODE, length])
    return head + bytes([mask_selector]) + tail + payload[:length]


def prop(flavor, property_id):
    return bytes([PROPERTY, 1, flavor, 1, property_id])


write("entry_points_fuzzer", "flavor0_round_trip",
      set_flavor(0) + bytes([INIT_ENC]) + u32(0) + u32(0) + bytes([ENCODE]) + pcm[:576] +
      bytes([INIT_DEC, 0]) + decode(58, 1, coded0) + decode(29, 2, coded0[58:], 2) +
      prop(0, 9) + prop(1, 8) + prop(0, 1) + bytes([COUNTS, FREE_ENC, FREE_DEC]))
write("entry_points_fuzzer", "flavor1_lost_before_init",
      set_flavor(1) + decode(38, 0, coded1) + decode(57, 2, coded1[38:], 0b110) +
      bytes([ENCODE]) + pcm[1000:1288] + decode(19, 1, coded1[95:]))
write("entry_points_fuzzer", "no_flavor",
      bytes([INIT_ENC]) + u32(1) + u32(2) + bytes([ENCODE]) + pcm[:576] + decode(38, 1, coded1) +
      bytes([SET_FLAVOR, 0]) + u16(2) + bytes([INIT_DEC, 1]) + u32(44100) + u16(16) + u16(2) +
      bytes([PROPERTY, 0]) + u16(7) + bytes([0]) + u16(300))
# More than 195 lost frames pending from earlier calls, then a good packet: the output cap.
write("entry_points_fuzzer", "output_cap",
      set_flavor(1) + bytes([INIT_DEC, 0]) + decode(19 * 200, 0) + decode(19 * 40, 1))

# api_fuzzer: op byte = kind | slot << 4 (see api_fuzzer.cpp).
C_ENC, DESTROY_ENC, RESET_ENC, ENC, C_DEC, DEC_RESET_OR_DESTROY, DEC, INFO = range(8)


def create_encoder(slot, cpp, flavor, complexity=None):
    tail = bytes([0]) if complexity is None else bytes([2, 1, complexity + 1])
    return bytes([C_ENC | slot << 4, cpp, 1, flavor]) + tail


def create_decoder(slot, cpp, flavor, postfilter=None):
    if postfilter is None:
        tail = bytes([0])
    else:
        tail = bytes([2, postfilter]) if cpp else bytes([2, 1, postfilter + 1])
    return bytes([C_DEC | slot << 4, cpp, 1, flavor]) + tail


def api_decode(slot, length, mask_selector, frames_room, payload=None):
    pattern = 0x80 if payload is None else 0
    return (bytes([DEC | slot << 4, 2 | pattern, length, mask_selector, 2, frames_room]) +
            (payload[:length] if payload is not None else b""))


write("api_fuzzer", "c_flavor0",
      create_encoder(0, 0, 0) + bytes([ENC, 1, 2]) + pcm[:576] + create_decoder(0, 0, 0, 0) +
      api_decode(0, 58, 1, 10, coded0) + bytes([INFO, 0, 3, RESET_ENC, DEC_RESET_OR_DESTROY, 0]))
write("api_fuzzer", "cpp_flavor1_postfilter_lost",
      create_encoder(1, 1, 1, 1) + bytes([ENC | 1 << 4, 1, 2]) + pcm[600:888] +
      create_decoder(1, 1, 1, 1) + api_decode(1, 76, 0, 16) + api_decode(1, 38, 1, 16, coded1))
write("api_fuzzer", "errors",
      bytes([C_ENC, 0, 1, 2, 0]) + bytes([C_DEC, 1, 0]) + u32(0x80000000) + bytes([0]) +
      create_decoder(2, 0, 1) + bytes([DEC | 2 << 4, 1]) + u32(0xFFFFFFF0) + bytes([1, 2, 4]) +
      bytes([DEC | 2 << 4, 2, 40, 1, 1]) + u16(5) + bytes([DEC | 2 << 4, 2, 40, 1, 2, 0]) +
      create_encoder(2, 0, 0, 4) + create_encoder(2, 0, 0) + bytes([ENC | 2 << 4, 0, 1, 1]) +
      bytes([INFO, 1]) + u32(0xFFFFFFF7))

# localized_strings_fuzzer: registry, module a, module b, calls, separated by "--8<--" lines.
SEP = b"\n--8<--\n"


def lookups(*picks):
    return b"".join(bytes([0, p]) for p in picks)


STORE_1031 = bytes([7])  # op % 8 == 7 without bit 7: language id 1024 + 7
write("localized_strings_fuzzer", "two_modules",
      registry + SEP + strings_a + SEP + strings_b + SEP + lookups(0, 1, 2, 4) + STORE_1031 +
      bytes([0x40, 0]) + u16(10))
write("localized_strings_fuzzer", "damaged_registry",
      registry.replace(b"value 1031\n", b"value 1031\nbogus\n") + SEP + strings_a + SEP + SEP +
      lookups(0) + bytes([0x87]) + u32(1033))
write("localized_strings_fuzzer", "missing_registry",
      SEP + strings_a + SEP + strings_b + SEP + bytes([0x8F]) + u32(1031) + lookups(0, 1))
write("localized_strings_fuzzer", "locale_with_text",
      registry.replace(b"value 1031", b"value  1031abc") + SEP + strings_a + SEP + strings_b + SEP +
      lookups(0, 3, 201) + u32(1301))

# stream_reader_fuzzer: hostile and damaged Ogg streams built page by page (the other stream seeds
# were written by the Ogg writer). Ogg's checksum: CRC-32, polynomial 0x04c11db7, not reflected.
OGG_CRC = []
for i in range(256):
    r = i << 24
    for _ in range(8):
        r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else r << 1
    OGG_CRC.append(r & 0xFFFFFFFF)


def ogg_crc(b):
    crc = 0
    for v in b:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ OGG_CRC[((crc >> 24) & 0xFF) ^ v]
    return crc


def ogg_page(packets, granule, sequence, flags=0, serial=0x51):
    lacing = b""
    for p in packets:
        lacing += bytes([255] * (len(p) // 255) + [len(p) % 255])
    header = (b"OggS" + bytes([0, flags]) + struct.pack("<q", granule) + u32(serial) +
              u32(sequence) + u32(0) + bytes([len(lacing)]) + lacing)
    page = bytearray(header + b"".join(packets))
    page[22:26] = u32(ogg_crc(page))
    return bytes(page)


def ogg_headers(flavor, serial=0x51):
    block_samples = 288 if flavor == 0 else 144
    ident = b"LowvoxHd" + bytes([1, flavor]) + u16(block_samples) + u16(120) + u32(8000)
    comment = b"LowvoxTg" + u32(1) + b"v" + u32(1) + u32(7) + b"TITLE=t"
    return [ogg_page([ident], 0, 0, 2, serial), ogg_page([comment], 0, 1, 0, serial)]


def ogg_audio(flavor, blocks_per_page, pages, serial=0x51, first_sequence=2, gap_at=None,
              gap_samples=0):
    """Audio pages of real coded blocks; the last one ends the stream."""
    size, samples = (29, 288) if flavor == 0 else (19, 144)
    source = coded0 if flavor == 0 else coded1
    out, granule, at = [], 0, 0
    for i in range(pages):
        packets = []
        for _ in range(blocks_per_page):
            packets.append(source[at:at + size])
            at = (at + size) % (len(source) - size)
        granule += blocks_per_page * samples
        if gap_at is not None and i >= gap_at:
            granule_here = granule + gap_samples
        else:
            granule_here = granule
        last = i + 1 == pages
        out.append(ogg_page(packets, granule_here - (60 if last else 0), first_sequence + i,
                            4 if last else 0, serial))
    return out


def with_checksum(page):
    page = bytearray(page)
    page[22:26] = u32(0)
    page[22:26] = u32(ogg_crc(page))
    return bytes(page)


# Every page claims a 599 s gap: the budget makes these discontinuities.
bomb = ogg_headers(1)
for i in range(100):
    bomb.append(ogg_page([coded1[19 * i:19 * i + 19]], 144 + i * 599 * 8000, 2 + i,
                         4 if i == 99 else 0))
write("stream_reader_fuzzer", "ogg_granule_bomb", b"".join(bomb))
# A real 60 s gap (pages missing) in the middle.
gap = ogg_headers(1) + ogg_audio(1, 20, 12, gap_at=6, gap_samples=60 * 8000)
del gap[2 + 6]
write("stream_reader_fuzzer", "ogg_gap_60s", b"".join(gap))
# A flipped bit in a segment count near the end: the page's lengths run past the end.
pages = ogg_headers(0) + ogg_audio(0, 28, 6)
flipped = bytearray(pages[5])
flipped[26] ^= 0x80
write("stream_reader_fuzzer", "ogg_segment_count_flipped",
      b"".join(pages[:5]) + bytes(flipped) + b"".join(pages[6:]))
# A page renumbered 0xFFFFFFFF with a valid checksum.
jumped = bytearray(pages[4])
jumped[18:22] = u32(0xFFFFFFFF)
write("stream_reader_fuzzer", "ogg_sequence_jump",
      b"".join(pages[:4]) + with_checksum(jumped) + b"".join(pages[5:]))
# A page cut inside its body, then good pages.
write("stream_reader_fuzzer", "ogg_body_past_end",
      b"".join(pages[:4]) + pages[4][:len(pages[4]) // 2] + b"".join(pages[5:]))
# Chained links: whole, and the first one cut before its last page.
second = ogg_headers(1, 0x52) + ogg_audio(1, 30, 3, 0x52)
write("stream_reader_fuzzer", "ogg_chained", b"".join(pages + second))
write("stream_reader_fuzzer", "ogg_chained_first_cut", b"".join(pages[:-1] + second))
