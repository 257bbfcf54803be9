/* lowvoxmux: lowvox blocks into an Ogg lowvox stream, through the library's Ogg writer.
 *
 * Stream tags become comments of the comment header (so they must come before the first block),
 * and the end granule position is set from the clipping metadata the encoder attaches, so a
 * decoder gives exactly the encoder's input length. */
#include <string.h>

#include <gst/gst.h>
#include <gst/audio/audio.h>
#include <gst/tag/tag.h>
#include <lowvox/stream.h>

#include "gstlowvox.h"

/* Feeds incoming lowvox blocks to the library's Ogg writer and pushes the bytes it produces
   downstream. The caps event supplies the flavor and tag events are collected; the first buffer,
   or EOS if none came, makes open_writer create the writer and hand over the tags. From then on
   chain passes blocks in, and the writer calls back into write_bytes, which leaves the downstream
   result in last_flow for chain to return. At EOS, finish works out the stream length from the
   block count and the newest clip before EOS itself goes on. */
GST_DEBUG_CATEGORY_STATIC (lowvox_mux_debug);
#define GST_CAT_DEFAULT lowvox_mux_debug

enum
{
  PROP_0,
  PROP_SERIAL,
  PROP_INPUT_RATE
};

typedef struct _GstLowvoxMux
{
  /* Must remain the first member, since the callbacks cast GstElement and GObject pointers to this
     struct. */
  GstElement parent;
  GstPad *sinkpad, *srcpad;

  /* Both settings are read when the writer is created, so a later change does not reach a stream
     already open. */
  guint serial;
  guint input_rate;

  /* Negative until caps with a usable flavor arrive; open_writer refuses to go on before that. */
  gint flavor;
  LowvoxOggWriter *writer;
  /* Our own copy, merged from the tag events seen before the writer exists; NULL if there were
     none. */
  GstTagList *tags;
  /* Blocks the writer accepted; finish derives the coded length from it. */
  guint64 blocks;
  guint64 end_clip;             /* of the newest buffer */
  gboolean started;
  /* Result of the newest push. The writer's callback can report just success or failure, so the
     exact flow value is kept here. */
  GstFlowReturn last_flow;
} GstLowvoxMux;

typedef struct _GstLowvoxMuxClass
{
  GstElementClass parent_class;
} GstLowvoxMuxClass;

/* Also defines gst_lowvox_mux_parent_class, through which change_state and finalize chain up. */
G_DEFINE_TYPE (GstLowvoxMux, gst_lowvox_mux, GST_TYPE_ELEMENT);

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS ("audio/x-lowvox, flavor = (int) { 0, 1 }"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS (GST_LOWVOX_STREAM_CAPS));

/* Output callback of the Ogg writer: each call becomes one buffer. A nonzero return tells the
   writer that the push failed. */
static int
write_bytes (void *user, const uint8_t * data, size_t bytes)
{
  GstLowvoxMux *self = user;

  /* Stream-start, caps and segment must precede the first buffer, in this order. They are made
     here because the upstream ones describe lowvox blocks, while the output is a byte stream with
     its own caps. */
  if (!self->started) {
    GstSegment segment;
    GstCaps *caps = gst_caps_from_string (GST_LOWVOX_STREAM_CAPS);
    gchar *stream_id = gst_pad_create_stream_id (self->srcpad, GST_ELEMENT (self), NULL);

    gst_pad_push_event (self->srcpad, gst_event_new_stream_start (stream_id));
    g_free (stream_id);
    gst_pad_push_event (self->srcpad, gst_event_new_caps (caps));
    gst_caps_unref (caps);
    gst_segment_init (&segment, GST_FORMAT_BYTES);
    gst_pad_push_event (self->srcpad, gst_event_new_segment (&segment));
    self->started = TRUE;
  }
  /* The bytes are copied, so the buffer does not depend on the writer's memory after this callback
     returns. */
  self->last_flow = gst_pad_push (self->srcpad, gst_buffer_new_memdup (data, bytes));
  return self->last_flow == GST_FLOW_OK ? 0 : -1;
}

/* One tag may yield several comments, or none if it has no Vorbis equivalent. A comment the writer
   rejects is logged and skipped, so bad metadata does not stop the stream. */
static void
add_comment (const GstTagList * list, const gchar * tag, gpointer user_data)
{
  GstLowvoxMux *self = user_data;
  GList *comments = gst_tag_to_vorbis_comments (list, tag), *l;

  for (l = comments; l != NULL; l = l->next) {
    if (lowvox_ogg_writer_add_comment (self->writer, l->data) != LOWVOX_OK)
      GST_WARNING_OBJECT (self, "comment not written: %s", (const gchar *) l->data);
  }
  g_list_free_full (comments, g_free);
}

/* Creates the writer on first use and returns TRUE at once when it exists, so both chain and
   finish can call it freely. The delay leaves time for caps and tags to arrive. */
static gboolean
open_writer (GstLowvoxMux * self)
{
  int error = 0;

  if (self->writer != NULL)
    return TRUE;
  if (self->flavor < 0) {
    GST_ELEMENT_ERROR (self, CORE, NEGOTIATION, (NULL), ("no flavor before the first block"));
    return FALSE;
  }
  self->writer = lowvox_ogg_writer_create (self->flavor, self->input_rate, self->serial,
      write_bytes, self, &error);
  if (self->writer == NULL) {
    GST_ELEMENT_ERROR (self, LIBRARY, INIT, (NULL), ("%s", lowvox_strerror (error)));
    return FALSE;
  }
  /* Done right after creation, while no block has been written yet. */
  if (self->tags != NULL)
    gst_tag_list_foreach (self->tags, add_comment, self);
  return TRUE;
}

/* Owns the buffer and releases it on every path. A buffer may hold several blocks, as the
   encoder's last one can, and they are written one by one. */
static GstFlowReturn
gst_lowvox_mux_chain (GstPad * pad, GstObject * parent, GstBuffer * buffer)
{
  GstLowvoxMux *self = (GstLowvoxMux *) parent;
  GstAudioClippingMeta *clip;
  GstMapInfo map;
  gint bytes;
  gsize i;
  GstFlowReturn ret = GST_FLOW_OK;

  if (!open_writer (self)) {
    gst_buffer_unref (buffer);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  bytes = lowvox_block_bytes (self->flavor);
  clip = gst_buffer_get_audio_clipping_meta (buffer);
  /* Overwritten by each buffer, since only the last one's end clip counts. The clip's start is not
     read; finish subtracts the fixed LOWVOX_PRESKIP instead. */
  self->end_clip = clip != NULL && clip->format == GST_FORMAT_DEFAULT ? clip->end : 0;
  gst_buffer_map (buffer, &map, GST_MAP_READ);
  if (map.size % (gsize) bytes != 0)
    GST_WARNING_OBJECT (self, "buffer of %" G_GSIZE_FORMAT " bytes is not whole blocks", map.size);
  /* A trailing partial block is left out: with 29-byte blocks, a 90-byte buffer gives three blocks
     and its last 3 bytes are ignored. */
  for (i = 0; i + (gsize) bytes <= map.size; i += (gsize) bytes) {
    if (lowvox_ogg_writer_write_block (self->writer, map.data + i, bytes) != LOWVOX_OK) {
      /* Prefer the downstream reason, such as flushing, over a general error. If the last push was
         fine, the writer itself failed. */
      ret = self->last_flow != GST_FLOW_OK ? self->last_flow : GST_FLOW_ERROR;
      break;
    }
    self->blocks++;
  }
  gst_buffer_unmap (buffer, &map);
  gst_buffer_unref (buffer);
  /* Other flow values, such as flushing, can be part of a normal shutdown and go upstream without
     an error message. */
  if (ret == GST_FLOW_ERROR)
    GST_ELEMENT_ERROR (self, STREAM, MUX, (NULL), ("the Ogg writer failed"));
  return ret;
}

/* Ends the Ogg stream with the number of samples a decoder should give. If no block ever came but
   the flavor is known, the writer is opened here and a stream of zero samples is written. */
static gboolean
finish (GstLowvoxMux * self)
{
  guint64 coded, samples;
  int result;

  if (!open_writer (self))
    return FALSE;
  /* The decoded output minus the pre-skip and the end padding of the last buffer. */
  coded = self->blocks * (guint64) lowvox_block_samples (self->flavor);
  /* Both subtractions stop at zero, as the unsigned values would otherwise wrap on a very short
     stream. For example, three blocks of 288 make 864 samples, and an end clip of 100 leaves 764
     minus the pre-skip. */
  samples = coded > LOWVOX_PRESKIP ? coded - LOWVOX_PRESKIP : 0;
  samples = samples > self->end_clip ? samples - self->end_clip : 0;
  result = lowvox_ogg_writer_finish (self->writer, samples);
  if (result != LOWVOX_OK) {
    GST_ELEMENT_ERROR (self, STREAM, MUX, (NULL), ("cannot end the stream: %s",
            lowvox_strerror (result)));
    return FALSE;
  }
  return TRUE;
}

/* Caps, tag, gap, segment and stream-start events end here, because write_bytes sends the output's
   own. Each case has to unref the event or pass it on. */
static gboolean
gst_lowvox_mux_sink_event (GstPad * pad, GstObject * parent, GstEvent * event)
{
  GstLowvoxMux *self = (GstLowvoxMux *) parent;

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_CAPS:{
      GstCaps *caps;
      gst_event_parse_caps (event, &caps);
      /* The caps still belong to the event, so they are read before it is released. */
      self->flavor = gst_lowvox_caps_flavor (caps);
      gst_event_unref (event);
      return self->flavor >= 0;
    }
    case GST_EVENT_TAG:{
      GstTagList *tags;
      gst_event_parse_tag (event, &tags);
      if (self->writer != NULL) {
        GST_DEBUG_OBJECT (self, "tags after the first block are not written");
      } else if (self->tags == NULL) {
        /* The parsed list belongs to the event; the copy outlives it and can be modified by later
           merges. */
        self->tags = gst_tag_list_copy (tags);
      } else {
        /* A later value replaces an earlier one for the same tag, while other tags stay: a second
           title wins, and the artist is kept. */
        gst_tag_list_insert (self->tags, tags, GST_TAG_MERGE_REPLACE);
      }
      gst_event_unref (event);
      return TRUE;
    }
    case GST_EVENT_GAP:
      /* A block missing before the stream is written cannot be represented here. */
      gst_event_unref (event);
      return TRUE;
    case GST_EVENT_SEGMENT:
    case GST_EVENT_STREAM_START:
      gst_event_unref (event);
      return TRUE;
    case GST_EVENT_EOS:
      /* Must come before the EOS push, because the writer may still send its last bytes through
         write_bytes and no buffer may follow EOS. */
      if (!finish (self)) {
        gst_event_unref (event);
        return FALSE;
      }
      return gst_pad_push_event (self->srcpad, event);
    default:
      return gst_pad_event_default (pad, parent, event);
  }
}

/* Frees the per-stream state so that the next run creates a new writer and sends its opening
   events again. The serial and input rate are settings and stay. */
static void
reset (GstLowvoxMux * self)
{
  lowvox_ogg_writer_destroy (self->writer);
  self->writer = NULL;
  if (self->tags != NULL)
    gst_tag_list_unref (self->tags);
  self->tags = NULL;
  self->blocks = 0;
  self->end_clip = 0;
  self->started = FALSE;
  self->last_flow = GST_FLOW_OK;
}

static GstStateChangeReturn
gst_lowvox_mux_change_state (GstElement * element, GstStateChange transition)
{
  GstLowvoxMux *self = (GstLowvoxMux *) element;
  /* The parent goes first: on the way down to READY it deactivates the pads, which stops the
     streaming thread, so reset cannot free the writer while chain is using it. */
  GstStateChangeReturn ret =
      GST_ELEMENT_CLASS (gst_lowvox_mux_parent_class)->change_state (element, transition);

  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY)
    reset (self);
  return ret;
}

static void
gst_lowvox_mux_set_property (GObject * object, guint prop_id, const GValue * value,
    GParamSpec * pspec)
{
  GstLowvoxMux *self = (GstLowvoxMux *) object;

  switch (prop_id) {
    case PROP_SERIAL:
      self->serial = g_value_get_uint (value);
      break;
    case PROP_INPUT_RATE:
      self->input_rate = g_value_get_uint (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void
gst_lowvox_mux_get_property (GObject * object, guint prop_id, GValue * value, GParamSpec * pspec)
{
  GstLowvoxMux *self = (GstLowvoxMux *) object;

  switch (prop_id) {
    case PROP_SERIAL:
      g_value_set_uint (value, self->serial);
      break;
    case PROP_INPUT_RATE:
      g_value_set_uint (value, self->input_rate);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

/* Covers an element released without passing from PAUSED to READY, such as one that received no
   data. The parent's finalize comes last because it frees the instance. */
static void
gst_lowvox_mux_finalize (GObject * object)
{
  reset ((GstLowvoxMux *) object);
  G_OBJECT_CLASS (gst_lowvox_mux_parent_class)->finalize (object);
}

static void
gst_lowvox_mux_class_init (GstLowvoxMuxClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);

  gobject_class->set_property = gst_lowvox_mux_set_property;
  gobject_class->get_property = gst_lowvox_mux_get_property;
  gobject_class->finalize = gst_lowvox_mux_finalize;
  element_class->change_state = gst_lowvox_mux_change_state;

  g_object_class_install_property (gobject_class, PROP_SERIAL,
      g_param_spec_uint ("serial", "Serial number", "Serial number of the Ogg stream",
          0, G_MAXUINT32, 0, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_property (gobject_class, PROP_INPUT_RATE,
      g_param_spec_uint ("input-rate", "Input sample rate",
          "Sample rate of the original input before conversion to 8 kHz, written in the "
          "identification header (informational; 0: unknown)",
          0, G_MAXUINT32, 0, G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "lowvox Ogg muxer",
      "Codec/Muxer/Audio",
      "Writes lowvox blocks as an Ogg lowvox stream (the format of `lowvox encode`): tags "
      "before the first block become comments, the end trims to the encoder's input length",
      "lowvox developers");
  GST_DEBUG_CATEGORY_INIT (lowvox_mux_debug, "lowvoxmux", 0, "lowvox Ogg muxer");
}

static void
gst_lowvox_mux_init (GstLowvoxMux * self)
{
  /* The functions are set before the pad is added, so it is complete once the element exposes it.
     The element takes ownership of both pads, and the stored pointers are borrowed. */
  self->sinkpad = gst_pad_new_from_static_template (&sink_template, "sink");
  gst_pad_set_chain_function (self->sinkpad, gst_lowvox_mux_chain);
  gst_pad_set_event_function (self->sinkpad, gst_lowvox_mux_sink_event);
  gst_element_add_pad (GST_ELEMENT (self), self->sinkpad);
  self->srcpad = gst_pad_new_from_static_template (&src_template, "src");
  gst_pad_use_fixed_caps (self->srcpad);
  gst_element_add_pad (GST_ELEMENT (self), self->srcpad);
  /* Zero is a valid flavor, so the zeroed instance memory cannot stand for "unknown". */
  self->flavor = -1;
  self->last_flow = GST_FLOW_OK;
}
