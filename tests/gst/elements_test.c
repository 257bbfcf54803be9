/* The lowvox GStreamer elements one at a time in GstHarness: the encoder's block counts and
 * clipping metadata, the decoder's output lengths and timestamps through gaps, the typefinder on
 * lowvox, Opus and Vorbis Ogg files and on .lvx files, the demuxer on whole and damaged streams in
 * push and pull mode, and the RTP payloader and depayloader with lost and reordered packets. */
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <gst/audio/audio.h>
#include <gst/base/gsttypefindhelper.h>
#include <gst/check/gstcheck.h>
#include <gst/check/gstharness.h>
#include <gst/rtp/rtp.h>
#include <lowvox/lowvox.h>
#include <lowvox/stream.h>

/* Both tables are indexed by flavor. At 8000 samples per second a flavor 0 block is 288 samples,
   36 ms, in 29 bytes, and a flavor 1 block is 144 samples, 18 ms, in 19 bytes. The tests derive
   their buffer sizes, timestamps and expected counts from these numbers, so an entry changed here
   moves most expectations at once. */
static const gint kBlockSamples[2] = { 288, 144 };
static const gint kBlockBytes[2] = { 29, 19 };

/* A speech-like test signal: two tones with a slow envelope. */
static void
fill_signal (gint16 * pcm, gsize n, gsize offset)
{
  gsize i;
  for (i = 0; i < n; ++i) {
    /* Time comes from the absolute sample position, so consecutive calls with growing offsets join
       without a phase jump, however the signal is cut into pieces. */
    double t = (double) (offset + i) / 8000.0;
    double env = 0.5 + 0.5 * sin (2.0 * G_PI * 3.0 * t);
    /* The two tones sum to at most 1.5, so the peak stays within 6000 * 1.5 = 9000 and the cast to
       16 bits cannot overflow. */
    pcm[i] = (gint16) (6000.0 * env * (sin (2.0 * G_PI * 220.0 * t) +
            0.5 * sin (2.0 * G_PI * 1330.0 * t)));
  }
}

/* Mono 16-bit samples, hence two bytes per sample. The caller owns the buffer until it pushes it
   into a harness, which takes it over. */
static GstBuffer *
pcm_buffer (gsize samples, gsize offset)
{
  GstBuffer *buffer = gst_buffer_new_allocate (NULL, samples * 2, NULL);
  GstMapInfo map;
  gst_buffer_map (buffer, &map, GST_MAP_WRITE);
  fill_signal ((gint16 *) map.data, samples, offset);
  gst_buffer_unmap (buffer, &map);
  return buffer;
}

/* Coded blocks of the test signal through the library: `blocks` blocks of a flavor. */
static guint8 *
coded_blocks (gint flavor, gint blocks)
{
  /* A fresh encoder per call means the blocks start from the encoder's initial state, and block b
     covers samples b * kBlockSamples[flavor] onward. The result is one contiguous array that
     callers index by block size and release with g_free. */
  LowvoxEncoder *enc = lowvox_encoder_create (flavor, NULL);
  guint8 *out = g_malloc ((gsize) blocks * kBlockBytes[flavor]);
  /* Sized for the larger flavor; flavor 1 fills just the first 144 samples. */
  gint16 pcm[288];
  gint b;
  for (b = 0; b < blocks; ++b) {
    fill_signal (pcm, (gsize) kBlockSamples[flavor], (gsize) b * kBlockSamples[flavor]);
    fail_unless_equals_int (lowvox_encode (enc, pcm, kBlockSamples[flavor],
            out + b * kBlockBytes[flavor], kBlockBytes[flavor]), kBlockBytes[flavor]);
  }
  lowvox_encoder_destroy (enc);
  return out;
}

/* The returned string belongs to the caller and is released with g_free. */
static gchar *
lowvox_caps_string (gint flavor)
{
  return g_strdup_printf ("audio/x-lowvox, flavor=(int)%d, rate=(int)8000, channels=(int)1",
      flavor);
}

/* ---- encoder ------------------------------------------------------------------------- */

GST_START_TEST (test_encoder_blocks_and_clipping)
{
  /* The lengths run from a single sample to many blocks, and none is a multiple of both block
     sizes except 288. Short inputs check that the encoder still emits enough blocks to flush its
     look-ahead. */
  const gsize lengths[] = { 1, 167, 288, 1000, 12345 };
  gint flavor;
  gsize li;

  for (flavor = 0; flavor <= 1; ++flavor) {
    for (li = 0; li < G_N_ELEMENTS (lengths); ++li) {
      const gsize n = lengths[li];
      GstHarness *h = gst_harness_new ("lowvoxenc");
      /* Input sizes start at 97 and follow chunk * 3 % 1000 + 1, giving 97, 292, 877, 632 and so
         on. The sum is tracked in `pushed`, which also serves as the signal offset and the clock. */
      gsize pushed = 0, chunk = 97, bytes = 0, blocks, expected_blocks;
      guint64 start_clip = 0, end_clip = 0;
      guint buffers, i;

      g_object_set (h->element, "bitrate", flavor == 0 ? 6500 : 8500, NULL);
      gst_harness_set_src_caps_str (h, "audio/x-raw, format=(string)S16LE, "
          "layout=(string)interleaved, rate=(int)8000, channels=(int)1");
      /* Buffers of an odd size, unrelated to the block size. */
      while (pushed < n) {
        gsize now = MIN (chunk, n - pushed);
        GstBuffer *b = pcm_buffer (now, pushed);
        /* The timestamp is computed from the total sample count instead of adding up durations, so
           no rounding error accumulates over many buffers. */
        GST_BUFFER_PTS (b) = gst_util_uint64_scale (pushed, GST_SECOND, 8000);
        fail_unless_equals_int (gst_harness_push (h, b), GST_FLOW_OK);
        pushed += now;
        /* The added 1 keeps the size between 1 and 1000. A size of zero would leave `pushed`
           unchanged and the loop would not end. */
        chunk = chunk * 3 % 1000 + 1;
      }
      /* End of stream makes the encoder complete its last partial block, so the queue is counted
         after this event and not before. */
      fail_unless (gst_harness_push_event (h, gst_event_new_eos ()));
      buffers = gst_harness_buffers_in_queue (h);
      for (i = 0; i < buffers; ++i) {
        GstBuffer *b = gst_harness_pull (h);
        GstAudioClippingMeta *clip = gst_buffer_get_audio_clipping_meta (b);
        bytes += gst_buffer_get_size (b);
        /* The start clip may appear on the first buffer and the end clip on the last; anywhere
           else a nonzero value fails. With a single output buffer both conditions hold for the
           same metadata. If the metadata is absent, the totals stay 0 and the comparisons after
           the loop catch it. */
        if (clip != NULL) {
          fail_unless_equals_int (clip->format, GST_FORMAT_DEFAULT);
          if (i == 0)
            start_clip = clip->start;
          else
            fail_unless_equals_int (clip->start, 0);
          if (i + 1 == buffers)
            end_clip = clip->end;
          else
            fail_unless_equals_int (clip->end, 0);
        }
        gst_buffer_unref (b);
      }
      fail_unless_equals_int (bytes % kBlockBytes[flavor], 0);
      /* Blocks are counted from bytes, so the test does not depend on how many blocks the encoder
         packs in one buffer. */
      blocks = bytes / kBlockBytes[flavor];
      /* Blocks until the last input sample has passed the look-ahead. */
      expected_blocks = (n + LOWVOX_LOOKAHEAD + kBlockSamples[flavor] - 1) / kBlockSamples[flavor];
      /* The expected count is a division rounded up. With a look-ahead of 120 samples, 167 input
         samples in flavor 0 need (167 + 120 + 287) / 288 = 1 block, and the end clip checked below
         is 288 - 120 - 167 = 1 sample. */
      fail_unless_equals_int (blocks, expected_blocks);
      fail_unless_equals_int (start_clip, LOWVOX_LOOKAHEAD);
      fail_unless_equals_int (end_clip, blocks * kBlockSamples[flavor] - LOWVOX_LOOKAHEAD - n);
      gst_harness_teardown (h);
    }
  }
}

GST_END_TEST;

/* ---- decoder ------------------------------------------------------------------------- */

typedef struct
{
  /* Length in samples, summed over the output buffers after any clipping the decoder applied. */
  guint64 samples;
  /* Stays TRUE until a buffer starts more than 1000 ns away from the end of the one before it. */
  gboolean continuous;
} DecodedRun;

/* Pulls every output buffer: the total length and whether each starts where the last ended. */
static DecodedRun
pull_decoded (GstHarness * h)
{
  DecodedRun run = { 0, TRUE };
  /* Invalid until the first buffer has been seen, so the first timestamp is accepted as it is and
     later ones are measured against it. */
  GstClockTime next = GST_CLOCK_TIME_NONE;
  GstBuffer *b;

  while ((b = gst_harness_try_pull (h)) != NULL) {
    guint64 n = gst_buffer_get_size (b) / 2;
    if (GST_CLOCK_TIME_IS_VALID (next)) {
      /* One sample lasts 125000 ns, so a tolerance of 1000 ns absorbs rounding but still reveals a
         slip of a single sample in either direction. */
      GstClockTimeDiff d = GST_CLOCK_DIFF (next, GST_BUFFER_PTS (b));
      if (d > 1000 || d < -1000)
        run.continuous = FALSE;
    }
    /* The expected start uses the buffer's own duration, so a duration that does not match the
       timestamps shows up as a jump at the next buffer. */
    next = GST_BUFFER_PTS (b) + GST_BUFFER_DURATION (b);
    run.samples += n;
    gst_buffer_unref (b);
  }
  return run;
}

/* Pushes `blocks` blocks one per buffer; those listed in `lost` go as GAP events instead. */
static DecodedRun
decode_with_gaps (gint flavor, gint blocks, const gint * lost, gint nlost, gboolean clip)
{
  /* Blocks are coded once without loss, then some are withheld from the decoder. A withheld block
     is announced by a GAP event with the timestamp and duration its buffer would have had, so the
     decoder sees an unbroken timeline. */
  GstHarness *h = gst_harness_new ("lowvoxdec");
  guint8 *coded = coded_blocks (flavor, blocks);
  gchar *caps = lowvox_caps_string (flavor);
  gint b, k;
  DecodedRun run;

  gst_harness_set_src_caps_str (h, caps);
  for (b = 0; b < blocks; ++b) {
    GstClockTime ts = gst_util_uint64_scale (b * kBlockSamples[flavor], GST_SECOND, 8000);
    GstClockTime dur = gst_util_uint64_scale (kBlockSamples[flavor], GST_SECOND, 8000);
    gboolean is_lost = FALSE;
    for (k = 0; k < nlost; ++k)
      is_lost |= lost[k] == b;
    if (is_lost) {
      fail_unless (gst_harness_push_event (h, gst_event_new_gap (ts, dur)));
    } else {
      GstBuffer *buf = gst_buffer_new_memdup (coded + b * kBlockBytes[flavor],
          (gsize) kBlockBytes[flavor]);
      GST_BUFFER_PTS (buf) = ts;
      GST_BUFFER_DURATION (buf) = dur;
      /* The first buffer drops the look-ahead from its start and the last drops 100 samples from
         its end. A lost block carries no metadata, so a clipping run must keep both its first and
         last block for the expected length to hold. */
      if (clip && b == 0)
        gst_buffer_add_audio_clipping_meta (buf, GST_FORMAT_DEFAULT, LOWVOX_LOOKAHEAD, 0);
      if (clip && b == blocks - 1)
        gst_buffer_add_audio_clipping_meta (buf, GST_FORMAT_DEFAULT, 0, 100);
      fail_unless_equals_int (gst_harness_push (h, buf), GST_FLOW_OK);
    }
  }
  /* The end of stream lets the decoder put out what it still owes, which matters when the last
     block was lost and no later buffer follows to trigger it. */
  fail_unless (gst_harness_push_event (h, gst_event_new_eos ()));
  run = pull_decoded (h);
  g_free (caps);
  g_free (coded);
  gst_harness_teardown (h);
  return run;
}

GST_START_TEST (test_decoder_lengths_through_gaps)
{
  /* Lost blocks in the middle, in a run, first and last: every one comes out concealed. */
  static const gint middle[] = { 5 }, run3[] = { 7, 8, 9 }, ends[] = { 0, 19 };
  struct
  {
    /* Block numbers to withhold, counted from 0; NULL with a count of 0 is the run without loss. */
    const gint *lost;
    gint n;
  } cases[] = { {NULL, 0}, {middle, 1}, {run3, 3}, {ends, 2} };
  gint flavor;
  guint c;

  for (flavor = 0; flavor <= 1; ++flavor) {
    for (c = 0; c < G_N_ELEMENTS (cases); ++c) {
      DecodedRun run = decode_with_gaps (flavor, 20, cases[c].lost, cases[c].n, FALSE);
      /* Loss must not change the length: 20 blocks give 5760 samples in flavor 0 and 2880 in
         flavor 1, whichever blocks were withheld. */
      fail_unless_equals_int (run.samples, 20 * kBlockSamples[flavor]);
      fail_unless (run.continuous, "timestamps jump (flavor %d, case %u)", flavor, c);
    }
    /* The encoder's clipping metadata trims the start and end. */
    {
      /* Block 5 is lost here, well away from both ends, so both clips reach the decoder. */
      DecodedRun run = decode_with_gaps (flavor, 20, middle, 1, TRUE);
      fail_unless_equals_int (run.samples, 20 * kBlockSamples[flavor] - LOWVOX_LOOKAHEAD - 100);
    }
  }
}

GST_END_TEST;

/* The decoder's output for gaps equals the library's for the same blocks flagged lost. */
GST_START_TEST (test_decoder_conceals_like_the_library)
{
  /* The losses are a run of two and a single block just before the last one, which leaves block 11
     received at the end of the stream. */
  const gint flavor = 1, blocks = 12;
  static const gint lost[] = { 3, 4, 10 };
  /* Blocks as lowvox_decode gives them with the lost ones flagged in the mask. */
  guint8 *coded = coded_blocks (flavor, blocks);
  LowvoxDecoderOptions options;
  LowvoxDecoder *ref;
  GstHarness *h = gst_harness_new ("lowvoxdec");
  gchar *caps = lowvox_caps_string (flavor);
  gint16 expected[12 * 144], pcm[256 * 144];
  gint total = 0, b, k, got = 0;
  GstBuffer *out;

  lowvox_decoder_options_init (&options);
  /* The comparison below is byte for byte, so the reference decoder has to run with the same
     postfilter setting as the element. */
  options.postfilter = 1;
  ref = lowvox_decoder_create_with_options (flavor, &options, NULL);
  for (b = 0; b < blocks; ++b) {
    gboolean is_lost = FALSE;
    gint n;
    for (k = 0; k < 3; ++k)
      is_lost |= lost[k] == b;
    /* The last bit mask argument holds one bit for the one block passed: 1 for received, 0 for
       lost. The coded bytes are passed in both cases. The number of samples returned is added to
       `total` instead of assuming 144 per call, because output for a lost block may come with a
       later call. */
    n = lowvox_decode (ref, coded + b * 19, 19, is_lost ? 0u : 1u, pcm, 256 * 144);
    memcpy (expected + total, pcm, (gsize) n * 2);
    total += n;
  }
  {
    /* The last block was received: nothing is pending, the drain writes nothing. */
    gint n = lowvox_decoder_drain (ref, pcm, 256 * 144);
    memcpy (expected + total, pcm, (gsize) n * 2);
    total += n;
  }
  lowvox_decoder_destroy (ref);
  /* Checks the reference itself first: together the calls must have produced every block's 144
     samples, which also fills `expected` exactly. */
  fail_unless_equals_int (total, blocks * 144);

  gst_harness_set_src_caps_str (h, caps);
  for (b = 0; b < blocks; ++b) {
    GstClockTime ts = gst_util_uint64_scale (b * 144, GST_SECOND, 8000);
    gboolean is_lost = FALSE;
    for (k = 0; k < 3; ++k)
      is_lost |= lost[k] == b;
    if (is_lost) {
      /* 18 ms is one flavor 1 block, 144 samples at 8000 Hz. */
      gst_harness_push_event (h, gst_event_new_gap (ts, 18 * GST_MSECOND));
    } else {
      GstBuffer *buf = gst_buffer_new_memdup (coded + b * 19, 19);
      GST_BUFFER_PTS (buf) = ts;
      gst_harness_push (h, buf);
    }
  }
  gst_harness_push_event (h, gst_event_new_eos ());
  while ((out = gst_harness_try_pull (h)) != NULL) {
    GstMapInfo map;
    gst_buffer_map (out, &map, GST_MAP_READ);
    /* This bound comes before the comparison so that surplus output fails here and memcmp does not
       read past the reference samples. */
    fail_unless (got + (gint) map.size / 2 <= total);
    fail_unless (memcmp (expected + got, map.data, map.size) == 0, "differs at sample %d", got);
    got += (gint) map.size / 2;
    gst_buffer_unmap (out, &map);
    gst_buffer_unref (out);
  }
  /* The loop above would accept output that stops early, so the total length is compared as well. */
  fail_unless_equals_int (got, total);
  g_free (caps);
  g_free (coded);
  gst_harness_teardown (h);
}

GST_END_TEST;

/* ---- files: the library's Ogg writer, .lvx, damage ------------------------------------ */

static int
append_bytes (void *user, const uint8_t * data, size_t bytes)
{
  /* The user pointer is the byte array given to the writer at creation; the data is copied into
     it, so the writer may reuse its buffer after the call. */
  g_byte_array_append ((GByteArray *) user, data, (guint) bytes);
  return 0;
}

/* An Ogg lowvox stream of `blocks` blocks declaring `samples` samples. */
static GByteArray *
ogg_stream (gint flavor, gint blocks, guint64 samples)
{
  GByteArray *bytes = g_byte_array_new ();
  /* The writer delivers its pages through append_bytes, so the array holds the complete file once
     finish has succeeded. The comment is added ahead of the first block, and the sample count is
     given last. It may be smaller than the blocks hold: 8 blocks of flavor 0 are 2304 samples, yet
     a test declares 2000, which leaves the rest to be trimmed. */
  LowvoxOggWriter *w = lowvox_ogg_writer_create (flavor, 16000, 1234, append_bytes, bytes, NULL);
  guint8 *coded = coded_blocks (flavor, blocks);
  gint b;
  fail_unless_equals_int (lowvox_ogg_writer_add_comment (w, "TITLE=harness"), LOWVOX_OK);
  for (b = 0; b < blocks; ++b)
    fail_unless_equals_int (lowvox_ogg_writer_write_block (w, coded + b * kBlockBytes[flavor],
            kBlockBytes[flavor]), LOWVOX_OK);
  fail_unless_equals_int (lowvox_ogg_writer_finish (w, samples), LOWVOX_OK);
  lowvox_ogg_writer_destroy (w);
  g_free (coded);
  return bytes;
}

/* The same stream without pages first..first+count-1 (page 0 is the identification header). */
static GByteArray *
without_pages (const GByteArray * in, guint first, guint count)
{
  GByteArray *out = g_byte_array_new ();
  guint pos = 0, page = 0;
  /* An Ogg page has a 27-byte header whose byte 26 is the number of segments, then one length byte
     per segment, then the body. Two segments of 255 and 10 bytes make a page of 27 + 2 + 265 = 294
     bytes. */
  while (pos + 27 <= in->len) {
    guint segments = in->data[pos + 26], size = 27 + segments, i;
    for (i = 0; i < segments; ++i)
      size += in->data[pos + 27 + i];
    /* Kept pages are copied unchanged, including their sequence numbers, so the cut leaves a
       visible jump in the numbering as a real loss would. A count of 0 keeps every page. */
    if (page < first || page >= first + count)
      g_byte_array_append (out, in->data + pos, size);
    pos += size;
    ++page;
  }
  return out;
}

static guint
page_count (const GByteArray * in)
{
  /* Removing zero pages gives a plain copy, which is then walked with the same page size
     arithmetic. The copy is released here and the input is left alone. */
  GByteArray *none = without_pages (in, 0, 0);
  guint pos = 0, pages = 0;
  while (pos + 27 <= none->len) {
    guint segments = none->data[pos + 26], size = 27 + segments, i;
    for (i = 0; i < segments; ++i)
      size += none->data[pos + 27 + i];
    pos += size;
    ++pages;
  }
  g_byte_array_unref (none);
  return pages;
}

static GByteArray *
lvx_file (gint flavor, gint blocks, guint32 samples)
{
  GByteArray *bytes = g_byte_array_new ();
  /* The 12-byte header is the mark LVOX, a version byte of 1, the flavor, two zero bytes and the
     sample count with the lowest byte first. For 1300 samples the last four bytes are 0x14, 0x05,
     0, 0. The coded blocks follow without any framing. */
  guint8 header[12] = { 'L', 'V', 'O', 'X', 1, (guint8) flavor, 0, 0,
    (guint8) samples, (guint8) (samples >> 8), (guint8) (samples >> 16), (guint8) (samples >> 24)
  };
  guint8 *coded = coded_blocks (flavor, blocks);
  g_byte_array_append (bytes, header, 12);
  g_byte_array_append (bytes, coded, (guint) (blocks * kBlockBytes[flavor]));
  g_free (coded);
  return bytes;
}

static gchar *
write_temp (const GByteArray * bytes, const gchar * name)
{
  /* The process number in the name keeps test runs that share the temporary directory from
     overwriting each other's files. The caller deletes the file and frees the path. */
  gchar *unique = g_strdup_printf ("%d-%s", (int) getpid (), name);
  gchar *path = g_build_filename (g_get_tmp_dir (), unique, NULL);
  g_free (unique);
  fail_unless (g_file_set_contents (path, (const gchar *) bytes->data, bytes->len, NULL));
  return path;
}

/* ---- typefinder ---------------------------------------------------------------------- */

static gchar *
typefind_file (const gchar * path)
{
  gchar *contents = NULL;
  gsize length = 0;
  GstBuffer *buffer;
  GstCaps *caps;
  gchar *name = NULL;

  fail_unless (g_file_get_contents (path, &contents, &length, NULL));
  /* The buffer takes ownership of `contents`, so there is no separate g_free. Just the bytes are
     handed on, not the path, so the file extension cannot influence the result. */
  buffer = gst_buffer_new_wrapped (contents, length);
  caps = gst_type_find_helper_for_buffer (NULL, buffer, NULL);
  if (caps != NULL) {
    /* The name is copied because the original belongs to the caps, which are released next. The
       result stays NULL when no typefinder recognizes the data. */
    name = g_strdup (gst_structure_get_name (gst_caps_get_structure (caps, 0)));
    gst_caps_unref (caps);
  }
  gst_buffer_unref (buffer);
  return name;
}

/* An Ogg file from GStreamer's own encoder, or NULL when the encoder is not installed. */
static gchar *
other_ogg (const gchar * encoder)
{
  gchar *path, *desc;
  GstElement *pipeline;
  GstMessage *msg;
  GstElementFactory *f = gst_element_factory_find (encoder);

  if (f == NULL)
    return NULL;
  /* The factory was looked up merely to learn whether the encoder exists, so its reference is
     returned at once. */
  gst_object_unref (f);
  path = g_strdup_printf ("%s/lowvox-gst-test-%s-%d.ogg", g_get_tmp_dir (), encoder, (int) getpid ());
  desc = g_strdup_printf ("audiotestsrc num-buffers=20 ! audioconvert ! %s ! oggmux ! "
      "filesink location=%s", encoder, path);
  pipeline = gst_parse_launch (desc, NULL);
  fail_unless (pipeline != NULL);
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  /* Waits until the file is complete or an error is posted, for at most 20 seconds. A timeout
     gives NULL, which the next check treats as a failure too. */
  msg = gst_bus_timed_pop_filtered (GST_ELEMENT_BUS (pipeline), 20 * GST_SECOND,
      GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
  fail_unless (msg != NULL && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS);
  gst_message_unref (msg);
  /* The pipeline must be back in the NULL state before its last reference goes, and this also
     closes the file that the caller is about to read. */
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  g_free (desc);
  return path;
}

GST_START_TEST (test_typefind_claims_only_lowvox)
{
  /* One sample of each container, in different flavors, both declaring fewer samples than their
     blocks hold. */
  GByteArray *ogg = ogg_stream (0, 8, 2000), *lvx = lvx_file (1, 10, 1300);
  gchar *ogg_path = write_temp (ogg, "lowvox-gst-test.ogg");
  gchar *lvx_path = write_temp (lvx, "lowvox-gst-test.lvx");
  const gchar *encoders[] = { "opusenc", "vorbisenc" };
  gchar *type;
  guint i;

  type = typefind_file (ogg_path);
  fail_unless_equals_string (type, "application/x-lowvox");
  g_free (type);
  type = typefind_file (lvx_path);
  fail_unless_equals_string (type, "application/x-lowvox");
  g_free (type);
  for (i = 0; i < G_N_ELEMENTS (encoders); ++i) {
    /* The counterexamples are real Ogg files with other codecs. They share the page format with
       lowvox files, so the typefinder has to look at the codec header inside the first page to
       tell them apart. */
    gchar *path = other_ogg (encoders[i]);
    if (path == NULL) {
      g_print ("%s not installed: that case is not run\n", encoders[i]);
      /* A missing encoder plugin skips its case with a message and does not fail the test. */
      continue;
    }
    type = typefind_file (path);
    /* Left to GStreamer's Ogg typefinder. */
    fail_unless (type != NULL && (strcmp (type, "audio/ogg") == 0
            || strcmp (type, "application/ogg") == 0), "%s typefound as %s", encoders[i], type);
    g_free (type);
    g_unlink (path);
    g_free (path);
  }
  g_unlink (ogg_path);
  g_unlink (lvx_path);
  g_free (ogg_path);
  g_free (lvx_path);
  g_byte_array_unref (ogg);
  g_byte_array_unref (lvx);
}

GST_END_TEST;

/* ---- demuxer ------------------------------------------------------------------------- */

typedef struct
{
  gint blocks;
  gint gaps;                    /* blocks the gaps cover */
  /* Sums over the buffers of the samples to trim at the start and at the end. */
  guint64 start_clip, end_clip;
  gboolean timestamps_ok;
} Demuxed;

typedef struct
{
  /* Time covered by one block or one gap; putting both in the same array lets their order and
     joins be checked together. */
  GstClockTime ts, duration;
} Span;

static gint
compare_spans (gconstpointer a, gconstpointer b)
{
  const Span *x = a, *y = b;
  /* Compared with < and > because the times are unsigned 64-bit values: a difference could not go
     negative and would be cut off in the int result. */
  return x->ts < y->ts ? -1 : x->ts > y->ts ? 1 : 0;
}

static Demuxed
demux_push (const GByteArray * bytes, gint flavor)
{
  /* Feeds a whole stream in push mode and summarizes what comes out. Gaps arrive as events and
     blocks as buffers through two separate harness queues, so their relative order is lost and is
     restored afterwards by sorting on time. */
  GstHarness *h = gst_harness_new ("lowvoxdemux");
  Demuxed d = { 0, 0, 0, 0, TRUE };
  GArray *spans = g_array_new (FALSE, FALSE, sizeof (Span));
  guint pos = 0, i;
  GstEvent *ev;
  GstBuffer *b;
  gboolean eos = FALSE;

  gst_harness_set_src_caps_str (h, "application/x-lowvox");
  /* Pieces of 100 bytes, unrelated to the page size. */
  while (pos < bytes->len) {
    guint now = MIN (100, bytes->len - pos);
    gst_harness_push (h, gst_buffer_new_memdup (bytes->data + pos, now));
    pos += now;
  }
  gst_harness_push_event (h, gst_event_new_eos ());
  /* The demuxer's own thread delivers: events (gaps) up to EOS, then the buffers. */
  while (!eos) {
    /* This call waits for the next event, which is needed because the output comes from another
       thread. Leaving the loop on EOS means the buffers sent ahead of it are already queued, so
       the buffer loop below need not wait. */
    ev = gst_harness_pull_event (h);
    fail_unless (ev != NULL);
    if (GST_EVENT_TYPE (ev) == GST_EVENT_GAP) {
      Span span;
      /* The duration is turned into a block count by rounding to the nearest whole block. A gap of
         72 ms in flavor 0 gives 72000000 * 8000 / (1000000000 * 288) = 2. */
      gst_event_parse_gap (ev, &span.ts, &span.duration);
      g_array_append_val (spans, span);
      /* A gap covers a run of lost blocks. */
      d.gaps += (gint) gst_util_uint64_scale_round (span.duration, 8000,
          GST_SECOND * kBlockSamples[flavor]);
    }
    eos = GST_EVENT_TYPE (ev) == GST_EVENT_EOS;
    gst_event_unref (ev);
  }
  while ((b = gst_harness_try_pull (h)) != NULL) {
    GstAudioClippingMeta *clip = gst_buffer_get_audio_clipping_meta (b);
    Span span = { GST_BUFFER_PTS (b), GST_BUFFER_DURATION (b) };
    fail_unless_equals_int (gst_buffer_get_size (b), kBlockBytes[flavor]);
    g_array_append_val (spans, span);
    if (clip != NULL) {
      /* The clips are added up and not just read from the two ends, so an unexpected clip on a
         middle block would spoil the totals. */
      d.start_clip += clip->start;
      d.end_clip += clip->end;
    }
    d.blocks++;
    gst_buffer_unref (b);
  }
  /* Blocks and gaps together cover the time without holes or overlaps (a lost first block's
   * gap also covers the pre-skip). */
  g_array_sort (spans, compare_spans);
  for (i = 1; i < spans->len; ++i) {
    const Span *prev = &g_array_index (spans, Span, i - 1), *cur = &g_array_index (spans, Span, i);
    /* The join between the first two spans is not compared. Later joins must match to the
       nanosecond, which is possible because one sample is exactly 125000 ns. */
    if (i > 1 && prev->ts + prev->duration != cur->ts)
      d.timestamps_ok = FALSE;
  }
  g_array_unref (spans);
  gst_harness_teardown (h);
  return d;
}

GST_START_TEST (test_demuxer_whole_and_damaged)
{
  gint flavor;
  for (flavor = 0; flavor <= 1; ++flavor) {
    const gint blocks = 1000;
    /* The declared length is short of the coded length by the look-ahead and 77 more samples, so
       the demuxer has to report an end clip of exactly 77. */
    const guint64 samples = (guint64) blocks * kBlockSamples[flavor] - LOWVOX_LOOKAHEAD - 77;
    GByteArray *whole = ogg_stream (flavor, blocks, samples);
    guint pages = page_count (whole);
    /* Pages 3 and 4 are removed. The check for more than 6 pages makes sure intact pages follow
       the hole, from which the demuxer can tell how much time is missing. */
    GByteArray *damaged = without_pages (whole, 3, 2);
    Demuxed d = demux_push (whole, flavor);

    fail_unless (pages > 6);
    fail_unless_equals_int (d.blocks, blocks);
    fail_unless_equals_int (d.gaps, 0);
    fail_unless_equals_int (d.start_clip, LOWVOX_LOOKAHEAD);
    fail_unless_equals_int (d.end_clip, 77);
    fail_unless (d.timestamps_ok);

    /* Pages cut out: their blocks come as gaps, the rest as before. */
    d = demux_push (damaged, flavor);
    fail_unless (d.gaps > 0);
    /* How many blocks the two pages held is not known here, so the test requires received and
       missing blocks to add up to 1000. The end clip must survive the damage, as the last page is
       intact. */
    fail_unless_equals_int (d.blocks + d.gaps, blocks);
    fail_unless_equals_int (d.end_clip, 77);
    fail_unless (d.timestamps_ok);
    g_byte_array_unref (whole);
    g_byte_array_unref (damaged);
  }
}

GST_END_TEST;

/* Bytes that are no lowvox stream, or a stream cut inside its headers: an error, no data, and
 * the element ends (no hang, no crash). */
GST_START_TEST (test_demuxer_refuses_other_input)
{
  GByteArray *ogg = ogg_stream (0, 8, 2000);
  GByteArray *inputs[3];
  guint i;

  inputs[0] = g_byte_array_new ();
  for (i = 0; i < 5000; ++i) {
    /* Repeatable noise: the product wraps at 32 bits and the low byte after the shift is kept. For
       i = 1 this is 2654435761 >> 13 = 324027, whose low byte is 187. */
    guint8 byte = (guint8) (i * 2654435761u >> 13);
    g_byte_array_append (inputs[0], &byte, 1);
  }
  inputs[1] = g_byte_array_new ();
  g_byte_array_append (inputs[1], ogg->data, 40);       /* inside the first page */
  inputs[2] = g_byte_array_new ();
  g_byte_array_append (inputs[2], (const guint8 *) "LVOX\x07\x00\x00\x00", 8);  /* version 7 */
  for (i = 0; i < G_N_ELEMENTS (inputs); ++i) {
    GstHarness *h = gst_harness_new ("lowvoxdemux");
    GstBus *bus = gst_bus_new ();
    GstMessage *msg;
    GstEvent *ev;
    gboolean eos = FALSE;

    /* The harness does not deliver messages by itself, so the element gets a bus of its own from
       which the error can be read. */
    gst_element_set_bus (h->element, bus);
    gst_harness_set_src_caps_str (h, "application/x-lowvox");
    gst_harness_push (h, gst_buffer_new_memdup (inputs[i]->data, inputs[i]->len));
    gst_harness_push_event (h, gst_event_new_eos ());
    /* The wait for an event gives NULL after a timeout, so a demuxer that hangs ends this loop
       with `eos` still FALSE and fails the next check. */
    while (!eos && (ev = gst_harness_pull_event (h)) != NULL) {
      eos = GST_EVENT_TYPE (ev) == GST_EVENT_EOS;
      gst_event_unref (ev);
    }
    fail_unless (eos);
    fail_unless_equals_int (gst_harness_buffers_received (h), 0);
    /* This does not wait: the error must have been posted by the time the end of stream came out. */
    msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
    fail_unless (msg != NULL, "no error for input %u", i);
    gst_message_unref (msg);
    /* The element lets go of the bus before the test drops its own reference. */
    gst_element_set_bus (h->element, NULL);
    gst_object_unref (bus);
    gst_harness_teardown (h);
    g_byte_array_unref (inputs[i]);
  }
  g_byte_array_unref (ogg);
}

GST_END_TEST;

/* Pull mode (filesrc) reports the declared duration before playing. */
GST_START_TEST (test_demuxer_duration_in_pull_mode)
{
  GByteArray *ogg = ogg_stream (0, 100, 100 * 288 - 120 - 5);
  GByteArray *lvx = lvx_file (1, 50, 50 * 144 - 120);
  gchar *paths[2];
  /* 28675 samples, or 3.584375 s, for the Ogg file and 7080 samples, or 0.885 s, for the .lvx
     file. Both are below the coded length, so a duration estimated from the block count would not
     match. */
  gint64 expected[2] = { 100 * 288 - 120 - 5, 50 * 144 - 120 };
  guint i;

  paths[0] = write_temp (ogg, "lowvox-gst-duration.ogg");
  paths[1] = write_temp (lvx, "lowvox-gst-duration.lvx");
  for (i = 0; i < 2; ++i) {
    gchar *desc = g_strdup_printf ("filesrc location=%s ! lowvoxdemux name=d ! fakesink", paths[i]);
    GstElement *pipeline = gst_parse_launch (desc, NULL);
    GstElement *demux = gst_bin_get_by_name (GST_BIN (pipeline), "d");
    gint64 duration = -1;
    /* The change may complete later, so anything but an outright failure is accepted here. The
       next call waits up to 10 seconds for the paused state, which the sink reaches when the first
       data has arrived, after the headers have been read. */
    fail_unless (gst_element_set_state (pipeline, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE);
    fail_unless_equals_int (gst_element_get_state (pipeline, NULL, NULL, 10 * GST_SECOND),
        GST_STATE_CHANGE_SUCCESS);
    /* The demuxer is asked directly, so the answer is its own and does not come from another
       element of the pipeline. */
    fail_unless (gst_element_query_duration (demux, GST_FORMAT_TIME, &duration));
    fail_unless_equals_uint64 (duration, gst_util_uint64_scale (expected[i], GST_SECOND, 8000));
    gst_element_set_state (pipeline, GST_STATE_NULL);
    gst_object_unref (demux);
    gst_object_unref (pipeline);
    g_free (desc);
    g_unlink (paths[i]);
    g_free (paths[i]);
  }
  g_byte_array_unref (ogg);
  g_byte_array_unref (lvx);
}

GST_END_TEST;

/* ---- RTP ----------------------------------------------------------------------------- */

GST_START_TEST (test_payloader_packets)
{
  struct
  {
    /* Blocks per packet are the whole blocks that fit in the packet time: 100 ms holds 5 flavor 1
       blocks of 18 ms, and 90 ms holds 2 flavor 0 blocks of 36 ms. */
    gint flavor, ptime, per_packet;
  } cases[] = { {0, 36, 1}, {1, 36, 2}, {1, 100, 5}, {0, 90, 2} };
  guint c;

  for (c = 0; c < G_N_ELEMENTS (cases); ++c) {
    /* 11 blocks do not divide evenly by 2 or 5, so those cases end with a packet that is not full. */
    const gint flavor = cases[c].flavor, blocks = 11;
    GstHarness *h = gst_harness_new ("rtplowvoxpay");
    gchar *caps = lowvox_caps_string (flavor);
    guint8 *coded = coded_blocks (flavor, blocks);
    guint32 first_ts = 0;
    gint b, packets = 0, got_blocks = 0;
    GstBuffer *out;
    GstCaps *src_caps;
    const gchar *flavor_text;

    g_object_set (h->element, "ptime", cases[c].ptime, NULL);
    /* The last case lowers the property to 36 ms, which alone would give one block per packet.
       Getting two therefore shows that the receiver's caps take precedence. They are set ahead of
       the source caps so that they are in place when the formats are negotiated. */
    if (c == G_N_ELEMENTS (cases) - 1) {
      /* The receiver's SDP asks for 90 ms, at most 72 ms: two flavor-0 blocks. */
      g_object_set (h->element, "ptime", 36, NULL);
      gst_harness_set_sink_caps_str (h, "application/x-rtp, media=(string)audio, "
          "encoding-name=(string)LOWVOX, clock-rate=(int)8000, payload=(int)96, "
          "ptime=(int)90, maxptime=(int)72");
    }
    gst_harness_set_src_caps_str (h, caps);
    for (b = 0; b < blocks; ++b) {
      GstBuffer *buf = gst_buffer_new_memdup (coded + b * kBlockBytes[flavor],
          (gsize) kBlockBytes[flavor]);
      GST_BUFFER_PTS (buf) = gst_util_uint64_scale (b * kBlockSamples[flavor], GST_SECOND, 8000);
      gst_harness_push (h, buf);
    }
    gst_harness_push_event (h, gst_event_new_eos ());
    src_caps = gst_pad_get_current_caps (h->sinkpad);
    /* In the RTP caps the flavor is a string, as SDP format parameters are, whereas the lowvox
       caps carry it as an integer. */
    flavor_text = gst_structure_get_string (gst_caps_get_structure (src_caps, 0), "flavor");
    fail_unless (flavor_text != NULL && flavor_text[0] == '0' + flavor);
    fail_unless_equals_string (gst_structure_get_string (gst_caps_get_structure (src_caps, 0),
            "encoding-name"), "LOWVOX");
    gst_caps_unref (src_caps);
    while ((out = gst_harness_try_pull (h)) != NULL) {
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      gint n;
      fail_unless (gst_rtp_buffer_map (out, GST_MAP_READ, &rtp));
      /* The payload is bare blocks without a header of its own, so the block count follows from
         the length, and the remainder must be 0. */
      n = (gint) gst_rtp_buffer_get_payload_len (&rtp) / kBlockBytes[flavor];
      fail_unless_equals_int (gst_rtp_buffer_get_payload_len (&rtp) % kBlockBytes[flavor], 0);
      /* The payloader may start at an arbitrary RTP timestamp, so the first one is taken as the
         origin. The clock runs at 8000 Hz, so with 5 flavor 1 blocks per packet the second packet
         must be 720 later. */
      if (packets == 0)
        first_ts = gst_rtp_buffer_get_timestamp (&rtp);
      /* Timestamp of the packet's first block's first sample. */
      fail_unless_equals_int (gst_rtp_buffer_get_timestamp (&rtp) - first_ts,
          got_blocks * kBlockSamples[flavor]);
      fail_unless (memcmp (gst_rtp_buffer_get_payload (&rtp),
              coded + got_blocks * kBlockBytes[flavor], (gsize) n * kBlockBytes[flavor]) == 0);
      /* A packet that is not full is accepted just when it completes the stream. */
      fail_unless (n == cases[c].per_packet || got_blocks + n == blocks);
      got_blocks += n;
      packets++;
      gst_rtp_buffer_unmap (&rtp);
      gst_buffer_unref (out);
    }
    fail_unless_equals_int (got_blocks, blocks);
    /* Rounded up: 11 blocks at 5 per packet need (11 + 4) / 5 = 3 packets. */
    fail_unless_equals_int (packets, (blocks + cases[c].per_packet - 1) / cases[c].per_packet);
    g_free (coded);
    g_free (caps);
    gst_harness_teardown (h);
  }
}

GST_END_TEST;

static GstBuffer *
rtp_packet (guint16 seq, guint32 ts, const guint8 * payload, guint bytes)
{
  GstBuffer *buf = gst_rtp_buffer_new_allocate (bytes, 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  gst_rtp_buffer_map (buf, GST_MAP_WRITE, &rtp);
  gst_rtp_buffer_set_payload_type (&rtp, 96);
  gst_rtp_buffer_set_seq (&rtp, seq);
  gst_rtp_buffer_set_timestamp (&rtp, ts);
  memcpy (gst_rtp_buffer_get_payload (&rtp), payload, bytes);
  gst_rtp_buffer_unmap (&rtp);
  /* Callers number RTP time from 1000, which is presentation time 0. A smaller `ts` would wrap
     around in the unsigned subtraction. */
  GST_BUFFER_PTS (buf) = gst_util_uint64_scale (ts - 1000u, GST_SECOND, 8000);
  return buf;
}

/* Without a jitter buffer: a lost packet becomes a gap of its length, a packet that comes after
 * its successor is dropped; through a decoder the output has the sent length. */
GST_START_TEST (test_depayloader_lost_and_reordered)
{
  const gint flavor = 1, packets = 12, per = 2;
  guint8 *coded = coded_blocks (flavor, packets * per);
  /* The decoder sits behind the depayloader, so gaps and concealed blocks are judged together by
     the length and continuity of the audio. */
  GstHarness *h = gst_harness_new_parse ("rtplowvoxdepay ! lowvoxdec");
  /* Arrival order: packet 3 lost, 6 and 7 swapped (7 first: 6 is then too late), 9 twice. */
  const gint order[] = { 0, 1, 2, 4, 5, 7, 6, 8, 9, 9, 10, 11 };
  guint i;
  DecodedRun run;

  gst_harness_set_src_caps_str (h, "application/x-rtp, media=(string)audio, payload=(int)96, "
      "clock-rate=(int)8000, encoding-name=(string)LOWVOX, flavor=(string)1");
  for (i = 0; i < G_N_ELEMENTS (order); ++i) {
    gint p = order[i];
    /* Sequence numbers start at 65530 and wrap within the test. Packet 7 gets number 1 and arrives
       before packet 6, which gets number 0, so the late packet has to be recognized across the
       wrap. Timestamps advance by 2 * 144 = 288 per packet. */
    gst_harness_push (h, rtp_packet ((guint16) (65530 + p), 1000u + (guint32) (p * per * 144),
            coded + p * per * 19, (guint) (per * 19)));
  }
  gst_harness_push_event (h, gst_event_new_eos ());
  /* The expected length is 12 * 2 * 144 = 3456 samples. Playing the late packet 6 or the second
     copy of packet 9 would exceed it, and a missing gap would fall short. */
  run = pull_decoded (h);
  /* Every block's time is there: 3 and 6 concealed. */
  fail_unless_equals_int (run.samples, packets * per * 144);
  fail_unless (run.continuous);
  g_free (coded);
  gst_harness_teardown (h);
}

GST_END_TEST;

/* With rtpjitterbuffer's packet-lost events the gap is the event's, not counted twice. */
GST_START_TEST (test_depayloader_packet_lost_event)
{
  const gint flavor = 0, packets = 6;
  guint8 *coded = coded_blocks (flavor, packets);
  GstHarness *h = gst_harness_new ("rtplowvoxdepay");
  gint p, gaps = 0, buffers = 0;
  GstEvent *ev;
  GstBuffer *b;

  gst_harness_set_src_caps_str (h, "application/x-rtp, media=(string)audio, payload=(int)96, "
      "clock-rate=(int)8000, encoding-name=(string)LOWVOX, flavor=(string)0");
  for (p = 0; p < packets; ++p) {
    /* Packet 2 is replaced by the event a jitter buffer would send. Packet 3 then still arrives
       with a jump in its sequence number, which must not produce a second gap. */
    if (p == 2) {
      /* 576 samples are 72 ms, the presentation time rtp_packet would have given to packet 2. */
      GstClockTime ts = gst_util_uint64_scale (2 * 288, GST_SECOND, 8000);
      gst_harness_push_event (h, gst_event_new_custom (GST_EVENT_CUSTOM_DOWNSTREAM,
              gst_structure_new ("GstRTPPacketLost", "seqnum", G_TYPE_UINT, (guint) 2,
                  "timestamp", G_TYPE_UINT64, ts, "duration", G_TYPE_UINT64,
                  (guint64) 36 * GST_MSECOND, "retry", G_TYPE_UINT, 0, NULL)));
      continue;
    }
    gst_harness_push (h, rtp_packet ((guint16) p, 1000u + (guint32) p * 288u, coded + p * 29, 29));
  }
  /* No end of stream is sent, so the events and buffers already queued are taken without waiting. */
  while ((ev = gst_harness_try_pull_event (h)) != NULL) {
    if (GST_EVENT_TYPE (ev) == GST_EVENT_GAP) {
      GstClockTime ts, dur;
      gst_event_parse_gap (ev, &ts, &dur);
      fail_unless_equals_uint64 (dur, 36 * GST_MSECOND);
      gaps++;
    }
    gst_event_unref (ev);
  }
  while ((b = gst_harness_try_pull (h)) != NULL) {
    fail_unless_equals_int (gst_buffer_get_size (b), 29);
    buffers++;
    gst_buffer_unref (b);
  }
  /* One gap of 36 ms and five buffers account for the six packets. */
  fail_unless_equals_int (gaps, 1);
  fail_unless_equals_int (buffers, packets - 1);
  g_free (coded);
  gst_harness_teardown (h);
}

GST_END_TEST;

static Suite *
lowvox_suite (void)
{
  Suite *s = suite_create ("lowvox");
  TCase *tc = tcase_create ("elements");

  /* The limit applies to each test separately and leaves room for the 20-second wait for another
     encoder's pipeline and for slow machines. */
  tcase_set_timeout (tc, 120);
  suite_add_tcase (s, tc);
  tcase_add_test (tc, test_encoder_blocks_and_clipping);
  tcase_add_test (tc, test_decoder_lengths_through_gaps);
  tcase_add_test (tc, test_decoder_conceals_like_the_library);
  tcase_add_test (tc, test_typefind_claims_only_lowvox);
  tcase_add_test (tc, test_demuxer_whole_and_damaged);
  tcase_add_test (tc, test_demuxer_refuses_other_input);
  tcase_add_test (tc, test_demuxer_duration_in_pull_mode);
  tcase_add_test (tc, test_payloader_packets);
  tcase_add_test (tc, test_depayloader_lost_and_reordered);
  tcase_add_test (tc, test_depayloader_packet_lost_event);
  return s;
}

/* The macro supplies main and calls the function named after its argument with _suite appended, so
   lowvox_suite has to keep its name. */
GST_CHECK_MAIN (lowvox);
