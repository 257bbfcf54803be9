/*
 * Wraps lowvox and the peer speech libraries enabled at build time behind one block interface, so
 * a benchmark can run the same 8 kHz signal through each. MakeCodecs builds the adapters, and
 * Transcode drives one of them, feeding each encoded block straight to the decoder of the same
 * object. Each adapter owns an encoder and a decoder that are created together and carry history
 * from block to block, so blocks must go through in signal order and an unrelated signal needs a
 * fresh object. Coded blocks stay within the 512 bytes that Transcode provides.
 */
#include "peer_codecs.h"

#include <algorithm>
#include <cstring>

#include "lowvox/lowvox.hpp"

#ifdef LOWVOX_HAVE_BCG729
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#endif
#ifdef LOWVOX_HAVE_GSM
#include <gsm.h>
#endif
#ifdef LOWVOX_HAVE_OPUS
#include <opus/opus.h>
#endif
#ifdef LOWVOX_HAVE_SPEEX
#include <speex/speex.h>
#endif
#ifdef LOWVOX_HAVE_CODEC2
#include <codec2/codec2.h>
#endif
#ifdef LOWVOX_HAVE_AMRNB
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#endif

namespace lowvox::bench {
namespace {

class Lowvox : public SpeechCodec {
 public:
  // The reference level is plain "lowvox-6.5" / "lowvox-8.5"; other levels are named after it,
  // and so is the reference level decoded through the postfilter (the CLI's default decoder).
  explicit Lowvox(lowvox::Flavor flavor, int complexity = LOWVOX_COMPLEXITY_REFERENCE,
                  bool postfilter = false)
      : flavor_(flavor),
        complexity_(complexity),
        postfilter_(postfilter),
        enc_(flavor, lowvox::EncoderOptions{complexity}),
        dec_(flavor, lowvox::DecoderOptions{.postfilter = postfilter}) {}
  std::string name() const override {
    std::string name = flavor_ == lowvox::Flavor::k6500 ? "lowvox-6.5" : "lowvox-8.5";
    // The reference level adds no suffix. Any level above it reads "deep", so two different levels
    // above the reference would share a name.
    if (complexity_ == LOWVOX_COMPLEXITY_FAST) name += " fast";
    if (complexity_ > LOWVOX_COMPLEXITY_REFERENCE) name += " deep";
    if (postfilter_) name += " postfilter";
    return name;
  }
  // These are the exact rates behind the rounded names: 116 and 152 bits per 144 samples, for
  // example 116 * 8000 / 144 = 6444.4.
  double bitrate() const override { return flavor_ == lowvox::Flavor::k6500 ? 6444.4 : 8444.4; }
  int block_samples() const override { return static_cast<int>(enc_.block_samples()); }
  int Encode(const int16_t* pcm, uint8_t* out) override {
    return static_cast<int>(enc_.Encode({pcm, enc_.block_samples()}, {out, 512}));
  }
  void Decode(const uint8_t* in, int bytes, int16_t* pcm) override {
    // The output length is taken from the encoder; this holds because the constructor gives both
    // sides the same flavor.
    dec_.Decode({in, static_cast<std::size_t>(bytes)}, ~0u, {pcm, enc_.block_samples()});
  }

 private:
  lowvox::Flavor flavor_;
  int complexity_;
  bool postfilter_;
  lowvox::Encoder enc_;
  lowvox::Decoder dec_;
};

#ifdef LOWVOX_HAVE_BCG729
class G729A : public SpeechCodec {
 public:
  // The 0 turns off voice activity detection, so silence is coded as full frames too and the rate
  // stays constant: 80 samples are 10 ms, which at 8000 bit/s makes 10 bytes.
  G729A() : enc_(initBcg729EncoderChannel(0)), dec_(initBcg729DecoderChannel()) {}
  ~G729A() override {
    closeBcg729EncoderChannel(enc_);
    closeBcg729DecoderChannel(dec_);
  }
  std::string name() const override { return "G.729A (bcg729)"; }
  double bitrate() const override { return 8000; }
  int block_samples() const override { return 80; }
  int Encode(const int16_t* pcm, uint8_t* out) override {
    uint8_t length = 0;
    bcg729Encoder(enc_, pcm, out, &length);
    return length;
  }
  void Decode(const uint8_t* in, int bytes, int16_t* pcm) override {
    // The three zeros say that the frame was not erased, is not a silence descriptor and has no
    // RFC 3389 payload.
    bcg729Decoder(dec_, in, static_cast<uint8_t>(bytes), 0, 0, 0, pcm);
  }

 private:
  bcg729EncoderChannelContextStruct* enc_;
  bcg729DecoderChannelContextStruct* dec_;
};
#endif

#ifdef LOWVOX_HAVE_GSM
class Gsm : public SpeechCodec {
 public:
  // One libgsm state holds the history of one direction here, so encoding and decoding never
  // disturb each other.
  Gsm() : enc_(gsm_create()), dec_(gsm_create()) {}
  ~Gsm() override {
    gsm_destroy(enc_);
    gsm_destroy(dec_);
  }
  std::string name() const override { return "GSM 06.10 (libgsm)"; }
  double bitrate() const override { return 13200; }
  int block_samples() const override { return 160; }
  int Encode(const int16_t* pcm, uint8_t* out) override {
    // gsm_encode takes a non-const pointer, so it works on a local copy and the caller's input
    // stays const.
    gsm_signal in[160];
    std::memcpy(in, pcm, sizeof in);
    gsm_encode(enc_, in, out);
    // A full-rate frame has a fixed size: 33 bytes per 160 samples is 264 bits per 20 ms, or 13200
    // bit/s. Decode relies on this and ignores its length argument.
    return 33;
  }
  void Decode(const uint8_t* in, int, int16_t* pcm) override {
    gsm_byte frame[33];
    std::memcpy(frame, in, 33);
    gsm_decode(dec_, frame, pcm);
  }

 private:
  gsm enc_, dec_;
};
#endif

#ifdef LOWVOX_HAVE_OPUS
class Opus : public SpeechCodec {
 public:
  explicit Opus(int bitrate) : bitrate_(bitrate) {
    int err = 0;
    enc_ = opus_encoder_create(8000, 1, OPUS_APPLICATION_VOIP, &err);
    dec_ = opus_decoder_create(8000, 1, &err);
    opus_encoder_ctl(enc_, OPUS_SET_BITRATE(bitrate));
    // Constant bitrate makes the packets match bitrate(): at 8000 bit/s, 20 ms take 20 bytes.
    opus_encoder_ctl(enc_, OPUS_SET_VBR(0));
  }
  ~Opus() override {
    opus_encoder_destroy(enc_);
    opus_decoder_destroy(dec_);
  }
  std::string name() const override { return "Opus " + std::to_string(bitrate_ / 1000) + "k"; }
  double bitrate() const override { return bitrate_; }
  int block_samples() const override { return 160; }
  int Encode(const int16_t* pcm, uint8_t* out) override {
    // Opus reports errors as negative values. Clamping them to 0 keeps the byte count valid, and
    // opus_decode treats a zero-length packet as lost and conceals it.
    return std::max(0, opus_encode(enc_, pcm, 160, out, 512));
  }
  void Decode(const uint8_t* in, int bytes, int16_t* pcm) override {
    // On a decoding error the block becomes silence, so the caller never reads samples left over
    // in pcm.
    if (opus_decode(dec_, in, bytes, pcm, 160, 0) < 0) std::fill(pcm, pcm + 160, int16_t{0});
  }

 private:
  int bitrate_;
  OpusEncoder* enc_;
  OpusDecoder* dec_;
};
#endif

#ifdef LOWVOX_HAVE_SPEEX
class Speex : public SpeechCodec {
 public:
  explicit Speex(int quality) : quality_(quality) {
    enc_ = speex_encoder_init(&speex_nb_mode);
    dec_ = speex_decoder_init(&speex_nb_mode);
    speex_encoder_ctl(enc_, SPEEX_SET_QUALITY, &quality_);
    // The rate follows from the quality, so it must be queried after the quality is set.
    speex_encoder_ctl(enc_, SPEEX_GET_BITRATE, &bitrate_);
    speex_bits_init(&bits_);
  }
  ~Speex() override {
    speex_bits_destroy(&bits_);
    speex_encoder_destroy(enc_);
    speex_decoder_destroy(dec_);
  }
  std::string name() const override { return "Speex NB q" + std::to_string(quality_); }
  double bitrate() const override { return bitrate_; }
  int block_samples() const override { return 160; }
  int Encode(const int16_t* pcm, uint8_t* out) override {
    // Speex appends to the bit buffer, so without the reset each block would also carry the
    // previous ones. Decode shares bits_ and replaces its contents, so the coded bytes must be
    // written out before Encode returns.
    speex_bits_reset(&bits_);
    speex_encode_int(enc_, const_cast<int16_t*>(pcm), &bits_);
    return speex_bits_write(&bits_, reinterpret_cast<char*>(out), 512);
  }
  void Decode(const uint8_t* in, int bytes, int16_t* pcm) override {
    speex_bits_read_from(&bits_, reinterpret_cast<const char*>(in), bytes);
    speex_decode_int(dec_, &bits_, pcm);
  }

 private:
  int quality_;
  int bitrate_ = 0;
  void* enc_;
  void* dec_;
  SpeexBits bits_;
};
#endif

#ifdef LOWVOX_HAVE_CODEC2
class Codec2 : public SpeechCodec {
 public:
  Codec2() : enc_(codec2_create(CODEC2_MODE_3200)), dec_(codec2_create(CODEC2_MODE_3200)) {}
  ~Codec2() override {
    codec2_destroy(enc_);
    codec2_destroy(dec_);
  }
  std::string name() const override { return "Codec 2 3200"; }
  double bitrate() const override { return 3200; }
  // The frame length comes from the library's mode, as does the byte count in Encode; Decode can
  // therefore ignore its length argument.
  int block_samples() const override { return codec2_samples_per_frame(enc_); }
  int Encode(const int16_t* pcm, uint8_t* out) override {
    codec2_encode(enc_, out, const_cast<int16_t*>(pcm));
    return codec2_bytes_per_frame(enc_);
  }
  void Decode(const uint8_t* in, int, int16_t* pcm) override { codec2_decode(dec_, pcm, in); }

 private:
  struct CODEC2* enc_;
  struct CODEC2* dec_;
};
#endif

#ifdef LOWVOX_HAVE_AMRNB
class AmrNb : public SpeechCodec {
 public:
  // The 0 disables discontinuous transmission, so pauses are coded at the full rate as well.
  AmrNb() : enc_(Encoder_Interface_init(0)), dec_(Decoder_Interface_init()) {}
  ~AmrNb() override {
    Encoder_Interface_exit(enc_);
    Decoder_Interface_exit(dec_);
  }
  std::string name() const override { return "AMR-NB 6.7 (opencore)"; }
  double bitrate() const override { return 6700; }
  int block_samples() const override { return 160; }
  int Encode(const int16_t* pcm, uint8_t* out) override {
    // The returned size includes a leading frame-type byte: 6700 bit/s over 20 ms is 134 bits, 17
    // bytes when padded, 18 with the header. bitrate() counts the speech bits alone. The decoder
    // reads the frame type from that byte, so Decode needs no length.
    return Encoder_Interface_Encode(enc_, MR67, pcm, out, 0);
  }
  void Decode(const uint8_t* in, int, int16_t* pcm) override {
    Decoder_Interface_Decode(dec_, in, pcm, 0);
  }

 private:
  void* enc_;
  void* dec_;
};
#endif

}  // namespace

// The order depends only on the argument and the build options. The quality report relies on this:
// it calls this function again for each file and adds up scores by position in the list.
std::vector<std::unique_ptr<SpeechCodec>> MakeCodecs(bool encoderLevels) {
  std::vector<std::unique_ptr<SpeechCodec>> codecs;
  for (const lowvox::Flavor flavor : {lowvox::Flavor::k6500, lowvox::Flavor::k8500}) {
    if (encoderLevels) codecs.push_back(std::make_unique<Lowvox>(flavor, LOWVOX_COMPLEXITY_FAST));
    codecs.push_back(std::make_unique<Lowvox>(flavor));
    if (encoderLevels) codecs.push_back(std::make_unique<Lowvox>(flavor, LOWVOX_COMPLEXITY_MAX));
    if (encoderLevels) {
      codecs.push_back(
          std::make_unique<Lowvox>(flavor, LOWVOX_COMPLEXITY_REFERENCE, /*postfilter=*/true));
    }
  }
#ifdef LOWVOX_HAVE_BCG729
  codecs.push_back(std::make_unique<G729A>());
#endif
#ifdef LOWVOX_HAVE_AMRNB
  codecs.push_back(std::make_unique<AmrNb>());
#endif
#ifdef LOWVOX_HAVE_OPUS
  codecs.push_back(std::make_unique<Opus>(8000));
#endif
#ifdef LOWVOX_HAVE_SPEEX
  codecs.push_back(std::make_unique<Speex>(4));
#endif
#ifdef LOWVOX_HAVE_GSM
  codecs.push_back(std::make_unique<Gsm>());
#endif
#ifdef LOWVOX_HAVE_CODEC2
  codecs.push_back(std::make_unique<Codec2>());
#endif
  return codecs;
}

std::vector<int16_t> Transcode(SpeechCodec& codec, const std::vector<int16_t>& pcm) {
  const std::size_t block = static_cast<std::size_t>(codec.block_samples());
  std::vector<int16_t> padded(pcm);
  // Rounds up to whole blocks, since the codecs accept nothing shorter: 1000 samples with a block
  // of 144 give 1143 / 144 = 7 blocks, or 1008 samples. An empty signal stays empty and skips the
  // loop.
  padded.resize((pcm.size() + block - 1) / block * block, 0);
  std::vector<int16_t> out(padded.size());
  uint8_t bytes[512];
  for (std::size_t pos = 0; pos < padded.size(); pos += block) {
    const int n = codec.Encode(&padded[pos], bytes);
    codec.Decode(bytes, n, &out[pos]);
  }
  // Cuts the padding, and with it any delayed speech that falls past the input length. A caller
  // that needs the tail appends zeros first, as the quality report does with 640.
  out.resize(pcm.size());
  return out;
}

}  // namespace lowvox::bench
