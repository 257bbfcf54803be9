/* lowvoxenc: 8 kHz mono speech into lowvox blocks.
 *
 * The encoder codes each frame LOWVOX_LOOKAHEAD samples behind its newest input sample, so the
 * decoded stream starts with that many samples that belong before the input, and its last block
 * is completed with zeros. Both are carried as clipping metadata (the first buffer's start, the
 * last buffer's end), so a decoder downstream gives exactly the input's samples. To know which
 * buffer is the last, the newest block is held back until the next one is coded or the stream
 * ends; at the end, zero blocks follow until the last input sample has passed the look-ahead,
 * and they go out in the same buffer as the held block. */
#include <string.h>

#include <gst/audio/audio.h>
#include <lowvox/lowvox.h>

#include "gstlowvox.h"

/* Wraps the lowvox encoder as a GstAudioEncoder subclass that turns raw PCM into coded blocks. The
   base class drives it: start clears the state, set_format builds the encoder and fixes the block
   size, and handle_frame then takes one block of samples per call, or NULL to drain. A coded block
   waits in held until finish_held sends it. The sample counters and first_pending decide the
   clipping values, so they have to restart together with the encoder on a format change, a drain
   or a flush. */
GST_DEBUG_CATEGORY_STATIC (lowvox_enc_debug);
#define GST_CAT_DEFAULT lowvox_enc_debug

#define DEFAULT_BITRATE 6500
#define DEFAULT_COMPLEXITY 1    /* as the lowvox command-line tool */

enum
{
  PROP_0,
  PROP_BITRATE,
  PROP_COMPLEXITY
};

typedef struct _GstLowvoxEnc
{
  /* The base instance has to stay first, because the callbacks cast GObject and GstAudioEncoder
     pointers straight to this struct. */
  GstAudioEncoder parent;

  /* The two settings are guarded by the object lock, since an application thread may change them
     while data flows; set_format reads them once. */
  gint bitrate;
  gint complexity;

  /* NULL until set_format succeeds; handle_frame refuses input in that state. */
  LowvoxEncoder *encoder;
  gint flavor, block_samples, block_bytes;
  guint64 input_samples;        /* since start */
  /* Grows by a whole block per encode, zero padding included, so between calls it is at least
     input_samples. */
  guint64 coded_samples;
  gboolean first_pending;       /* the first buffer is still to go: it carries the look-ahead */
  /* Large enough for either flavor (29 or 19 bytes); block_bytes tells how much is in use. */
  guint8 held[64];              /* the newest block, not yet finished */
  gint held_samples;            /* input samples it codes; -1: nothing held */
} GstLowvoxEnc;

typedef struct _GstLowvoxEncClass
{
  GstAudioEncoderClass parent_class;
} GstLowvoxEncClass;

G_DEFINE_TYPE (GstLowvoxEnc, gst_lowvox_enc, GST_TYPE_AUDIO_ENCODER);

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("audio/x-raw, format = (string) " GST_AUDIO_NE (S16)
        ", layout = (string) interleaved, rate = (int) 8000, channels = (int) 1"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS (GST_LOWVOX_CAPS));

/* Anything but 8500 falls to the 6500 flavor; the property setter lets no third value through. */
static gint
flavor_of_bitrate (gint bitrate)
{
  return bitrate == 8500 ? LOWVOX_FLAVOR_8500 : LOWVOX_FLAVOR_6500;
}

/* The encoder is not created here, because its flavor is read from the settings when the format
   arrives. */
static gboolean
gst_lowvox_enc_start (GstAudioEncoder * enc)
{
  GstLowvoxEnc *self = (GstLowvoxEnc *) enc;

  self->encoder = NULL;
  self->input_samples = 0;
  self->coded_samples = 0;
  self->first_pending = TRUE;
  self->held_samples = -1;
  return TRUE;
}

static gboolean
gst_lowvox_enc_stop (GstAudioEncoder * enc)
{
  GstLowvoxEnc *self = (GstLowvoxEnc *) enc;

  lowvox_encoder_destroy (self->encoder);
  self->encoder = NULL;
  return TRUE;
}

/* Also runs when the format changes in mid-stream, so it replaces an existing encoder and restarts
   all per-stream state. A bitrate or complexity set later has no effect until this runs again. */
static gboolean
gst_lowvox_enc_set_format (GstAudioEncoder * enc, GstAudioInfo * info)
{
  GstLowvoxEnc *self = (GstLowvoxEnc *) enc;
  LowvoxEncoderOptions options;
  GstCaps *caps;
  int error = 0;
  gboolean ok;

  (void) info;
  GST_OBJECT_LOCK (self);
  self->flavor = flavor_of_bitrate (self->bitrate);
  lowvox_encoder_options_init (&options);
  options.complexity = self->complexity;
  /* Unlock before anything that can post an error: posting a message takes the same non-recursive
     lock. */
  GST_OBJECT_UNLOCK (self);

  lowvox_encoder_destroy (self->encoder);
  self->encoder = lowvox_encoder_create_with_options (self->flavor, &options, &error);
  if (self->encoder == NULL) {
    GST_ELEMENT_ERROR (self, LIBRARY, INIT, (NULL),
        ("cannot create the encoder: %s", lowvox_strerror (error)));
    return FALSE;
  }
  self->block_samples = lowvox_block_samples (self->flavor);
  self->block_bytes = lowvox_block_bytes (self->flavor);
  /* The counts describe blocks from the encoder just replaced. Left as they were, they would give
     the new stream a wrong end clip, and it would lack its start clip. */
  self->input_samples = 0;
  self->coded_samples = 0;
  self->first_pending = TRUE;
  self->held_samples = -1;

  /* Equal minimum and maximum make the base class deliver exact blocks; the last one before a
     drain may still be shorter. */
  gst_audio_encoder_set_frame_samples_min (enc, self->block_samples);
  gst_audio_encoder_set_frame_samples_max (enc, self->block_samples);
  gst_audio_encoder_set_frame_max (enc, 1);
  gst_audio_encoder_set_latency (enc,
      gst_util_uint64_scale_int (LOWVOX_LOOKAHEAD + self->block_samples, GST_SECOND, 8000),
      gst_util_uint64_scale_int (LOWVOX_LOOKAHEAD + self->block_samples, GST_SECOND, 8000));

  caps = gst_caps_new_simple ("audio/x-lowvox", "flavor", G_TYPE_INT, self->flavor,
      "rate", G_TYPE_INT, 8000, "channels", G_TYPE_INT, 1, NULL);
  ok = gst_audio_encoder_set_output_format (enc, caps);
  gst_caps_unref (caps);
  return ok;
}

/* Codes one block into out, which needs room for block_bytes. Samples must not exceed
   block_samples; a shorter input is followed by zeros, and samples = 0 codes pure silence without
   reading pcm, which may then be NULL. */
static gboolean
encode_block (GstLowvoxEnc * self, const gint16 * pcm, gint samples, guint8 * out)
{
  /* Sized for the longer block, 288 samples; the other flavor uses the first 144. */
  gint16 block[288];
  int n;

  memset (block, 0, sizeof block);
  if (samples > 0)
    memcpy (block, pcm, (gsize) samples * sizeof (gint16));
  /* Success is exactly block_bytes; another result is treated as an error code for
     lowvox_strerror. */
  n = lowvox_encode (self->encoder, block, self->block_samples, out, self->block_bytes);
  if (n != self->block_bytes) {
    GST_ELEMENT_ERROR (self, LIBRARY, ENCODE, (NULL),
        ("the encoder failed: %s", lowvox_strerror (n)));
    return FALSE;
  }
  self->coded_samples += (guint64) self->block_samples;
  return TRUE;
}

/* Sends the held block (and `extra` blocks after it) as one buffer. */
static GstFlowReturn
finish_held (GstLowvoxEnc * self, const guint8 * extra, gint extra_blocks, guint64 end_clip)
{
  gsize bytes = (gsize) (1 + extra_blocks) * (gsize) self->block_bytes;
  GstBuffer *out = gst_audio_encoder_allocate_output_buffer (GST_AUDIO_ENCODER (self), bytes);
  GstMapInfo map;
  /* Taken before held_samples is cleared below. The base class uses this count to match the output
     to consumed input, so the extra zero blocks add nothing to it. */
  gint samples = self->held_samples;
  guint64 start_clip = 0;

  gst_buffer_map (out, &map, GST_MAP_WRITE);
  memcpy (map.data, self->held, (gsize) self->block_bytes);
  if (extra_blocks > 0)
    memcpy (map.data + self->block_bytes, extra, (gsize) extra_blocks * self->block_bytes);
  gst_buffer_unmap (out, &map);
  /* If the stream fits in one buffer, that buffer carries both the start and the end clip. */
  if (self->first_pending) {
    start_clip = LOWVOX_LOOKAHEAD;
    self->first_pending = FALSE;
  }
  if (start_clip != 0 || end_clip != 0)
    gst_buffer_add_audio_clipping_meta (out, GST_FORMAT_DEFAULT, start_clip, end_clip);
  self->held_samples = -1;
  return gst_audio_encoder_finish_frame (GST_AUDIO_ENCODER (self), out, samples);
}

/* Codes the new block first, then sends the previous one, so output runs one block behind input. A
   NULL buffer is the drain request, and with nothing held it does nothing. */
static GstFlowReturn
gst_lowvox_enc_handle_frame (GstAudioEncoder * enc, GstBuffer * buffer)
{
  GstLowvoxEnc *self = (GstLowvoxEnc *) enc;
  GstFlowReturn ret = GST_FLOW_OK;

  if (self->encoder == NULL)
    return GST_FLOW_NOT_NEGOTIATED;

  if (buffer != NULL) {
    GstMapInfo map;
    gint samples;
    guint8 block[64];

    gst_buffer_map (buffer, &map, GST_MAP_READ);
    samples = (gint) (map.size / sizeof (gint16));
    if (samples > self->block_samples)
      samples = self->block_samples;
    if (!encode_block (self, (const gint16 *) map.data, samples, block)) {
      gst_buffer_unmap (buffer, &map);
      return GST_FLOW_ERROR;
    }
    gst_buffer_unmap (buffer, &map);
    self->input_samples += (guint64) samples;
    if (self->held_samples >= 0)
      ret = finish_held (self, NULL, 0, 0);
    /* Only now may held be overwritten, as finish_held has copied the previous block out. The new
       block is kept even when that push failed, and the flow result goes back to the caller. */
    memcpy (self->held, block, (gsize) self->block_bytes);
    self->held_samples = samples;
    return ret;
  }

  /* Draining: zero blocks until the last input sample has passed the look-ahead. */
  if (self->held_samples >= 0) {
    /* Room for two 29-byte blocks or three 19-byte ones. As coded_samples starts no lower than
       input_samples, the loop stays within it while the look-ahead is at most 576 or 432 samples. */
    guint8 extra[2 * 29];
    gint extra_blocks = 0;
    guint64 end_clip;

    while (self->coded_samples < self->input_samples + LOWVOX_LOOKAHEAD) {
      if (!encode_block (self, NULL, 0, extra + extra_blocks * self->block_bytes))
        return GST_FLOW_ERROR;
      ++extra_blocks;
    }
    /* The loop condition guarantees that this unsigned subtraction cannot wrap. For example, 1000
       input samples in 288-sample blocks take four blocks, 1152 samples; if the look-ahead fits in
       the spare 152, no block is added and the clip is 152 minus the look-ahead. */
    end_clip = self->coded_samples - self->input_samples - LOWVOX_LOOKAHEAD;
    ret = finish_held (self, extra, extra_blocks, end_clip);
    /* A stream after this one starts afresh. */
    lowvox_encoder_reset (self->encoder);
    self->input_samples = 0;
    self->coded_samples = 0;
    self->first_pending = TRUE;
  }
  return ret;
}

/* Drops the held block unsent, unlike a drain, and clears the encoder's memory so that audio from
   before the flush does not affect what follows. */
static void
gst_lowvox_enc_flush (GstAudioEncoder * enc)
{
  GstLowvoxEnc *self = (GstLowvoxEnc *) enc;

  if (self->encoder != NULL)
    lowvox_encoder_reset (self->encoder);
  self->input_samples = 0;
  self->coded_samples = 0;
  self->first_pending = TRUE;
  self->held_samples = -1;
}

static void
gst_lowvox_enc_set_property (GObject * object, guint prop_id, const GValue * value,
    GParamSpec * pspec)
{
  GstLowvoxEnc *self = (GstLowvoxEnc *) object;

  switch (prop_id) {
    case PROP_BITRATE:{
      gint bitrate = g_value_get_int (value);
      /* The property's range also admits values in between, such as 7000; those are refused here
         and the old setting stays. */
      if (bitrate != 6500 && bitrate != 8500) {
        g_warning ("lowvoxenc: bitrate must be 6500 or 8500, not %d", bitrate);
        break;
      }
      GST_OBJECT_LOCK (self);
      self->bitrate = bitrate;
      GST_OBJECT_UNLOCK (self);
      break;
    }
    case PROP_COMPLEXITY:
      GST_OBJECT_LOCK (self);
      self->complexity = g_value_get_int (value);
      GST_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void
gst_lowvox_enc_get_property (GObject * object, guint prop_id, GValue * value, GParamSpec * pspec)
{
  GstLowvoxEnc *self = (GstLowvoxEnc *) object;

  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case PROP_BITRATE:
      g_value_set_int (value, self->bitrate);
      break;
    case PROP_COMPLEXITY:
      g_value_set_int (value, self->complexity);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
  GST_OBJECT_UNLOCK (self);
}

static void
gst_lowvox_enc_class_init (GstLowvoxEncClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstAudioEncoderClass *enc_class = GST_AUDIO_ENCODER_CLASS (klass);

  gobject_class->set_property = gst_lowvox_enc_set_property;
  gobject_class->get_property = gst_lowvox_enc_get_property;

  g_object_class_install_property (gobject_class, PROP_BITRATE,
      g_param_spec_int ("bitrate", "Bit rate",
          "Bit rate in bit/s: 6500 (flavor 0, blocks of 288 samples in 29 bytes) or 8500 "
          "(flavor 1, blocks of 144 samples in 19 bytes); read when the input format is set",
          6500, 8500, DEFAULT_BITRATE, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_COMPLEXITY,
      g_param_spec_int ("complexity", "Complexity",
          "Encoder search depth: 0 is the reference search, 1 searches deeper for the same "
          "bitstream format",
          LOWVOX_COMPLEXITY_MIN, LOWVOX_COMPLEXITY_MAX, DEFAULT_COMPLEXITY,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "lowvox speech encoder",
      "Codec/Encoder/Audio",
      "Codes 8 kHz mono speech at 6.5 or 8.5 kbit/s into lowvox blocks; the encoder's "
      "look-ahead and the end padding go downstream as clipping metadata",
      "lowvox developers");

  enc_class->start = GST_DEBUG_FUNCPTR (gst_lowvox_enc_start);
  enc_class->stop = GST_DEBUG_FUNCPTR (gst_lowvox_enc_stop);
  enc_class->set_format = GST_DEBUG_FUNCPTR (gst_lowvox_enc_set_format);
  /* Called with data and, at the end of a stream, with NULL; the held block depends on that last
     call to get out. */
  enc_class->handle_frame = GST_DEBUG_FUNCPTR (gst_lowvox_enc_handle_frame);
  enc_class->flush = GST_DEBUG_FUNCPTR (gst_lowvox_enc_flush);

  GST_DEBUG_CATEGORY_INIT (lowvox_enc_debug, "lowvoxenc", 0, "lowvox encoder");
}

static void
gst_lowvox_enc_init (GstLowvoxEnc * self)
{
  self->bitrate = DEFAULT_BITRATE;
  self->complexity = DEFAULT_COMPLEXITY;
  self->held_samples = -1;
  /* Caps are then checked against the pad template alone, without a full caps query. */
  GST_PAD_SET_ACCEPT_TEMPLATE (GST_AUDIO_ENCODER_SINK_PAD (self));
}
