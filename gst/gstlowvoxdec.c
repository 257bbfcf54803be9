/* lowvoxdec: lowvox blocks into 8 kHz mono speech, with the codec's packet loss concealment.
 *
 * Lost audio arrives as GAP events (from rtpjitterbuffer's lost packets through the depayloader,
 * or from lowvoxdemux for blocks missing in a file); the base class hands them over as empty
 * frames with a duration. The decoder rebuilds a lost frame when the next good frame arrives, so
 * the empty frames stay pending and are finished together with the next good data: the rebuilt
 * samples then carry the lost frames' timestamps and the output stays continuous. At the end of
 * the stream (or a drain) pending losses are concealed from the newest good frame. */
#include <string.h>

#include <gst/audio/audio.h>
#include <lowvox/lowvox.h>

#include "gstlowvox.h"

GST_DEBUG_CATEGORY_STATIC (lowvox_dec_debug);
#define GST_CAT_DEFAULT lowvox_dec_debug

#define DEFAULT_POSTFILTER TRUE /* as the lowvox command-line tool */
/* Lost frames rebuilt together with the next good block at most (4.6 s, as the lowvox tool
 * decodes): a longer loss is concealed at once from the newest good frame. */
#define MAX_REBUILT_FRAMES 256

enum
{
  PROP_0,
  PROP_POSTFILTER,
  PROP_LEARNED
};

typedef struct _GstLowvoxDec
{
  GstAudioDecoder parent;

  gboolean postfilter;
  gboolean learned;

  LowvoxDecoder *decoder;
  gint flavor, block_samples, block_bytes, frames_per_block;
  guint held;                   /* empty (lost) frames of the base class not yet finished */
  guint64 lost_samples;         /* lost time not yet counted as whole frames, in samples */
  guint64 decoded_frames;       /* statistics: frames that arrived */
  guint64 concealed_frames;     /* frames rebuilt */
} GstLowvoxDec;

typedef struct _GstLowvoxDecClass
{
  GstAudioDecoderClass parent_class;
} GstLowvoxDecClass;

G_DEFINE_TYPE (GstLowvoxDec, gst_lowvox_dec, GST_TYPE_AUDIO_DECODER);

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS ("audio/x-lowvox, flavor = (int) { 0, 1 }"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("audio/x-raw, format = (string) " GST_AUDIO_NE (S16)
        ", layout = (string) interleaved, rate = (int) 8000, channels = (int) 1"));

static void
reset_counts (GstLowvoxDec * self)
{
  self->held = 0;
  self->lost_samples = 0;
}

static gboolean
gst_lowvox_dec_start (GstAudioDecoder * dec)
{
  GstLowvoxDec *self = (GstLowvoxDec *) dec;

  /* The base class clears this flag when it starts. */
  gst_audio_decoder_set_plc_aware (dec, TRUE);
  self->decoder = NULL;
  self->decoded_frames = 0;
  self->concealed_frames = 0;
  reset_counts (self);
  return TRUE;
}

static gboolean
gst_lowvox_dec_stop (GstAudioDecoder * dec)
{
  GstLowvoxDec *self = (GstLowvoxDec *) dec;

  lowvox_decoder_destroy (self->decoder);
  self->decoder = NULL;
  return TRUE;
}

static gboolean
gst_lowvox_dec_set_format (GstAudioDecoder * dec, GstCaps * caps)
{
  GstLowvoxDec *self = (GstLowvoxDec *) dec;
  LowvoxDecoderOptions options;
  GstAudioInfo info;
  gint flavor = gst_lowvox_caps_flavor (caps);
  int error = 0;

  if (flavor < 0) {
    GST_ERROR_OBJECT (self, "caps without a flavor: %" GST_PTR_FORMAT, caps);
    return FALSE;
  }
  if (self->decoder != NULL && flavor == self->flavor)
    return TRUE;
  lowvox_decoder_options_init (&options);
  GST_OBJECT_LOCK (self);
  /* The learned enhancement replaces the classical postfilter when both are asked for. */
  options.postfilter = self->learned ? 2 : self->postfilter ? 1 : 0;
  GST_OBJECT_UNLOCK (self);
  lowvox_decoder_destroy (self->decoder);
  self->decoder = lowvox_decoder_create_with_options (flavor, &options, &error);
  if (self->decoder == NULL) {
    GST_ELEMENT_ERROR (self, LIBRARY, INIT, (NULL),
        ("cannot create the decoder: %s", lowvox_strerror (error)));
    return FALSE;
  }
  self->flavor = flavor;
  self->block_samples = lowvox_block_samples (flavor);
  self->block_bytes = lowvox_block_bytes (flavor);
  self->frames_per_block = self->block_samples / LOWVOX_FRAME_SAMPLES;
  reset_counts (self);

  /* A rebuilt frame comes out when the next good frame arrives. */
  gst_audio_decoder_set_latency (dec,
      gst_util_uint64_scale_int (LOWVOX_CONCEALMENT_DELAY, GST_SECOND, 8000),
      gst_util_uint64_scale_int (LOWVOX_CONCEALMENT_DELAY, GST_SECOND, 8000));
  gst_audio_info_init (&info);
  gst_audio_info_set_format (&info, GST_AUDIO_FORMAT_S16, 8000, 1, NULL);
  return gst_audio_decoder_set_output_format (dec, &info);
}

/* Tells the decoder about `frames` lost frames; it rebuilds them with the next good frame. */
static void
add_lost_frames (GstLowvoxDec * self, guint64 frames)
{
  static const guint8 zeros[19];
  gint16 none[LOWVOX_FRAME_SAMPLES];
  guint64 i;

  /* 19 zero bytes hold one whole frame of either flavor. */
  for (i = 0; i < frames; ++i)
    lowvox_decode (self->decoder, zeros, (int) sizeof zeros, 0u, none, LOWVOX_FRAME_SAMPLES);
}

/* Conceals every pending lost frame now and finishes the held empty frames with it. */
static GstFlowReturn
drain (GstLowvoxDec * self)
{
  GstAudioDecoder *dec = GST_AUDIO_DECODER (self);
  gint pending = lowvox_decoder_pending_lost_frames (self->decoder);
  GstFlowReturn ret = GST_FLOW_OK;
  GstBuffer *out = NULL;

  if (pending > 0) {
    GstMapInfo map;
    int n;

    out = gst_audio_decoder_allocate_output_buffer (dec,
        (gsize) pending * LOWVOX_FRAME_SAMPLES * sizeof (gint16));
    gst_buffer_map (out, &map, GST_MAP_WRITE);
    n = lowvox_decoder_drain (self->decoder, (gint16 *) map.data,
        pending * LOWVOX_FRAME_SAMPLES);
    gst_buffer_unmap (out, &map);
    if (n < 0) {
      gst_buffer_unref (out);
      GST_ELEMENT_ERROR (self, STREAM, DECODE, (NULL),
          ("the decoder failed to conceal: %s", lowvox_strerror (n)));
      return GST_FLOW_ERROR;
    }
    gst_buffer_set_size (out, (gsize) n * sizeof (gint16));
    self->concealed_frames += (guint64) pending;
  }
  if (self->held > 0) {
    ret = gst_audio_decoder_finish_frame (dec, out, (gint) self->held);
    out = NULL;
  }
  if (out != NULL)
    gst_buffer_unref (out);
  reset_counts (self);
  return ret;
}

static GstFlowReturn
gst_lowvox_dec_handle_frame (GstAudioDecoder * dec, GstBuffer * buffer)
{
  GstLowvoxDec *self = (GstLowvoxDec *) dec;
  GstMapInfo in, map;
  gint frames, pending, n;
  GstBuffer *out;
  GstFlowReturn ret;

  if (self->decoder == NULL)
    return GST_FLOW_NOT_NEGOTIATED;
  if (buffer == NULL) {
    ret = drain (self);
    /* What the stream needed: frames decoded and frames rebuilt by the concealment. */
    gst_element_post_message (GST_ELEMENT (self),
        gst_message_new_element (GST_OBJECT (self),
            gst_structure_new ("lowvox-decoder-stats",
                "decoded-frames", G_TYPE_UINT64, self->decoded_frames,
                "concealed-frames", G_TYPE_UINT64, self->concealed_frames, NULL)));
    return ret;
  }

  if (gst_buffer_get_size (buffer) == 0) {
    /* A gap: count its whole frames as lost, keep the frame pending. */
    GstClockTime duration = GST_BUFFER_DURATION (buffer);
    guint64 frames_lost;

    if (GST_CLOCK_TIME_IS_VALID (duration))
      self->lost_samples += gst_util_uint64_scale_round (duration, 8000, GST_SECOND);
    frames_lost = self->lost_samples / LOWVOX_FRAME_SAMPLES;
    self->lost_samples -= frames_lost * LOWVOX_FRAME_SAMPLES;
    GST_LOG_OBJECT (self, "gap of %" GST_TIME_FORMAT ": %" G_GUINT64_FORMAT " lost frames",
        GST_TIME_ARGS (duration), frames_lost);
    add_lost_frames (self, frames_lost);
    self->held++;
    if (lowvox_decoder_pending_lost_frames (self->decoder) >
        MAX_REBUILT_FRAMES - self->frames_per_block)
      return drain (self);
    return GST_FLOW_OK;
  }

  gst_buffer_map (buffer, &in, GST_MAP_READ);
  frames = (gint) (in.size / (gsize) self->block_bytes) * self->frames_per_block;
  if (frames == 0 || in.size % (gsize) self->block_bytes != 0)
    GST_WARNING_OBJECT (self, "buffer of %" G_GSIZE_FORMAT " bytes is not whole blocks", in.size);
  if (frames == 0) {
    gst_buffer_unmap (buffer, &in);
    /* Nothing to decode: the frame is finished with no output. */
    self->held++;
    ret = gst_audio_decoder_finish_frame (dec, NULL, (gint) self->held);
    self->held = 0;
    return ret;
  }
  pending = lowvox_decoder_pending_lost_frames (self->decoder);
  out = gst_audio_decoder_allocate_output_buffer (dec,
      (gsize) (pending + frames) * LOWVOX_FRAME_SAMPLES * sizeof (gint16));
  gst_buffer_map (out, &map, GST_MAP_WRITE);
  {
    /* One call of the decoder takes at most 32 frames (its mask): longer buffers in pieces;
     * the pending lost frames come out in the first. */
    const gint per_call = 32 - 32 % self->frames_per_block;
    gint16 *pcm = (gint16 *) map.data;
    gint room = (gint) (map.size / sizeof (gint16));
    gint done = 0, total = 0;

    n = 0;
    while (done < frames && n >= 0) {
      gint now = MIN (per_call, frames - done);
      gint bytes = now / self->frames_per_block * self->block_bytes;
      uint32_t mask = now >= 32 ? 0xFFFFFFFFu : (1u << now) - 1u;

      n = lowvox_decode (self->decoder,
          in.data + (gsize) (done / self->frames_per_block) * (gsize) self->block_bytes, bytes,
          mask, pcm + total, room - total);
      total += MAX (n, 0);
      done += now;
    }
    if (n >= 0)
      n = total;
  }
  gst_buffer_unmap (out, &map);
  gst_buffer_unmap (buffer, &in);
  if (n < 0) {
    gst_buffer_unref (out);
    GST_AUDIO_DECODER_ERROR (self, 1, STREAM, DECODE, (NULL),
        ("the decoder failed: %s", lowvox_strerror (n)), ret);
    return ret;
  }
  {
    /* The encoder's look-ahead at the start and the padding at the end, as the clipping
     * metadata tells them. The start is trimmed from the first samples this buffer brings out,
     * rebuilt ones included (a stream whose first blocks were lost carries it on its first block
     * that arrived); the end from the buffer's own samples. */
    GstAudioClippingMeta *clip = gst_buffer_get_audio_clipping_meta (buffer);
    guint64 own = (guint64) n - MIN ((guint64) n, (guint64) pending * LOWVOX_FRAME_SAMPLES);
    guint64 start = 0, end = 0;

    if (clip != NULL && clip->format == GST_FORMAT_DEFAULT) {
      start = clip->start;
      end = clip->end;
    } else if (clip != NULL && clip->format == GST_FORMAT_TIME) {
      start = gst_util_uint64_scale_round (clip->start, 8000, GST_SECOND);
      end = gst_util_uint64_scale_round (clip->end, 8000, GST_SECOND);
    }
    start = MIN (start, (guint64) n);
    end = MIN (MIN (end, own), (guint64) n - start);
    if (start > 0) {
      GstMapInfo m;
      gst_buffer_map (out, &m, GST_MAP_WRITE);
      memmove (m.data, m.data + start * sizeof (gint16),
          (gsize) ((guint64) n - start) * sizeof (gint16));
      gst_buffer_unmap (out, &m);
    }
    gst_buffer_set_size (out, (gssize) ((guint64) n - start - end) * (gssize) sizeof (gint16));
  }
  self->concealed_frames += (guint64) pending;
  self->decoded_frames += (guint64) frames;
  ret = gst_audio_decoder_finish_frame (dec, out, (gint) (1 + self->held));
  self->held = 0;
  return ret;
}

static void
gst_lowvox_dec_flush (GstAudioDecoder * dec, gboolean hard)
{
  GstLowvoxDec *self = (GstLowvoxDec *) dec;

  (void) hard;
  if (self->decoder != NULL)
    lowvox_decoder_reset (self->decoder);
  reset_counts (self);
}

static void
gst_lowvox_dec_set_property (GObject * object, guint prop_id, const GValue * value,
    GParamSpec * pspec)
{
  GstLowvoxDec *self = (GstLowvoxDec *) object;

  switch (prop_id) {
    case PROP_POSTFILTER:
      GST_OBJECT_LOCK (self);
      self->postfilter = g_value_get_boolean (value);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_LEARNED:
      GST_OBJECT_LOCK (self);
      self->learned = g_value_get_boolean (value);
      GST_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void
gst_lowvox_dec_get_property (GObject * object, guint prop_id, GValue * value, GParamSpec * pspec)
{
  GstLowvoxDec *self = (GstLowvoxDec *) object;

  switch (prop_id) {
    case PROP_POSTFILTER:
      GST_OBJECT_LOCK (self);
      g_value_set_boolean (value, self->postfilter);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_LEARNED:
      GST_OBJECT_LOCK (self);
      g_value_set_boolean (value, self->learned);
      GST_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void
gst_lowvox_dec_class_init (GstLowvoxDecClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstAudioDecoderClass *dec_class = GST_AUDIO_DECODER_CLASS (klass);

  gobject_class->set_property = gst_lowvox_dec_set_property;
  gobject_class->get_property = gst_lowvox_dec_get_property;

  g_object_class_install_property (gobject_class, PROP_POSTFILTER,
      g_param_spec_boolean ("postfilter", "Postfilter",
          "Adaptive postfilter after synthesis (off: the reference output); read when the "
          "stream's format is set", DEFAULT_POSTFILTER,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_LEARNED,
      g_param_spec_boolean ("learned", "Learned enhancement",
          "The learned enhancement (a small network that predicts per-subframe filters from "
          "the decoder's parameters) in place of the classical postfilter, as the lowvox tool's "
          "--postfilter learned; read when the stream's format is set", FALSE,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "lowvox speech decoder",
      "Codec/Decoder/Audio",
      "Decodes lowvox blocks into 8 kHz mono speech; gaps in the stream (lost packets, "
      "missing blocks) are rebuilt by the codec's concealment, with continuous timestamps",
      "lowvox developers");

  dec_class->start = GST_DEBUG_FUNCPTR (gst_lowvox_dec_start);
  dec_class->stop = GST_DEBUG_FUNCPTR (gst_lowvox_dec_stop);
  dec_class->set_format = GST_DEBUG_FUNCPTR (gst_lowvox_dec_set_format);
  dec_class->handle_frame = GST_DEBUG_FUNCPTR (gst_lowvox_dec_handle_frame);
  dec_class->flush = GST_DEBUG_FUNCPTR (gst_lowvox_dec_flush);

  GST_DEBUG_CATEGORY_INIT (lowvox_dec_debug, "lowvoxdec", 0, "lowvox decoder");
}

static void
gst_lowvox_dec_init (GstLowvoxDec * self)
{
  self->postfilter = DEFAULT_POSTFILTER;
  gst_audio_decoder_set_drainable (GST_AUDIO_DECODER (self), TRUE);
  /* Concealment on by default (the base class's "plc" property). */
  gst_audio_decoder_set_plc (GST_AUDIO_DECODER (self), TRUE);
  gst_audio_decoder_set_needs_format (GST_AUDIO_DECODER (self), TRUE);
  GST_PAD_SET_ACCEPT_TEMPLATE (GST_AUDIO_DECODER_SINK_PAD (self));
}
