/* lowvoxdemux: lowvox stream files (Ogg lowvox, legacy .lvx) into lowvox blocks, through the
 * library's stream reader.
 *
 * The reader pulls its bytes through a callback on a streaming thread of the source pad: in
 * pull mode the callback reads the file with gst_pad_pull_range, in push mode it waits for the
 * bytes the sink pad's chain function queues. Blocks the reader reports missing (pages cut out or
 * damaged) go downstream as GAP events, which the decoder conceals. Timestamps follow the
 * decoded output: the first buffer carries the stream's pre-skip as clipping metadata, the last
 * the end trim to the length the stream declares. */
#include <string.h>

#include <gst/gst.h>
#include <gst/audio/audio.h>
#include <gst/tag/tag.h>
#include <lowvox/stream.h>

#include "gstlowvox.h"

GST_DEBUG_CATEGORY_STATIC (lowvox_demux_debug);
#define GST_CAT_DEFAULT lowvox_demux_debug

/* Bytes queued from upstream in push mode before the chain function waits. */
#define PUSH_QUEUE_LIMIT (64 * 1024)
/* The end of a file searched for the last page in pull mode. */
#define TAIL_BYTES (64 * 1024)

typedef struct _GstLowvoxDemux
{
  GstElement parent;
  GstPad *sinkpad, *srcpad;

  gboolean pull_mode;
  guint64 offset;               /* pull mode: next byte to read */

  GMutex lock;
  GCond cond;
  GstAdapter *adapter;          /* push mode: bytes not yet read */
  gboolean upstream_eos;
  gboolean flushing;
  gboolean finished;            /* the reader is done: further bytes are not wanted */

  LowvoxStreamReader *reader;
  LowvoxStreamInfo info;
  gboolean started;             /* caps and segment sent */
  gint64 duration_samples;      /* after the pre-skip, -1 unknown */
  guint64 blocks;               /* blocks delivered or lost so far */
  guint8 held[64];
  gboolean have_held;
  gboolean held_first;
  guint64 held_index;
  guint64 run_start, run_blocks; /* lost blocks not yet sent as a gap */
} GstLowvoxDemux;

typedef struct _GstLowvoxDemuxClass
{
  GstElementClass parent_class;
} GstLowvoxDemuxClass;

G_DEFINE_TYPE (GstLowvoxDemux, gst_lowvox_demux, GST_TYPE_ELEMENT);

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS (GST_LOWVOX_STREAM_CAPS));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS (GST_LOWVOX_CAPS));

static guint64
samples_to_time (guint64 samples)
{
  return gst_util_uint64_scale_int (samples, GST_SECOND, 8000);
}

static long
read_bytes (void *user, uint8_t * data, size_t bytes)
{
  GstLowvoxDemux *self = user;

  if (self->pull_mode) {
    GstBuffer *buffer = NULL;
    GstFlowReturn ret = gst_pad_pull_range (self->sinkpad, self->offset, (guint) bytes, &buffer);
    gsize got;

    if (ret == GST_FLOW_EOS)
      return 0;
    if (ret != GST_FLOW_OK) {
      GST_DEBUG_OBJECT (self, "pull failed: %s", gst_flow_get_name (ret));
      return -1;
    }
    got = gst_buffer_extract (buffer, 0, data, bytes);
    gst_buffer_unref (buffer);
    self->offset += got;
    return (long) got;
  } else {
    gsize got;

    g_mutex_lock (&self->lock);
    while (gst_adapter_available (self->adapter) == 0 && !self->upstream_eos && !self->flushing)
      g_cond_wait (&self->cond, &self->lock);
    if (self->flushing) {
      g_mutex_unlock (&self->lock);
      return -1;
    }
    got = MIN (gst_adapter_available (self->adapter), bytes);
    if (got > 0) {
      gst_adapter_copy (self->adapter, data, 0, got);
      gst_adapter_flush (self->adapter, got);
    }
    g_cond_broadcast (&self->cond);
    g_mutex_unlock (&self->lock);
    return (long) got;
  }
}

static guint64
le64 (const guint8 * p)
{
  guint64 v = 0;
  gint i;

  for (i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

static guint32
le32 (const guint8 * p)
{
  return (guint32) p[0] | ((guint32) p[1] << 8) | ((guint32) p[2] << 16) | ((guint32) p[3] << 24);
}

/* Pull mode: the declared length from the last page of the stream (its end granule), or the .lvx
 * header; -1 when the file does not tell it. */
static gint64
find_duration (GstLowvoxDemux * self)
{
  GstQuery *query = gst_query_new_duration (GST_FORMAT_BYTES);
  gint64 size = -1, result = -1;
  GstBuffer *head = NULL, *tail = NULL;
  GstMapInfo hm, tm;

  if (gst_pad_peer_query (self->sinkpad, query))
    gst_query_parse_duration (query, NULL, &size);
  gst_query_unref (query);
  if (size <= 0)
    return -1;
  if (gst_pad_pull_range (self->sinkpad, 0, 28, &head) != GST_FLOW_OK)
    return -1;
  gst_buffer_map (head, &hm, GST_MAP_READ);
  if (self->info.format == LOWVOX_STREAM_FORMAT_LVX) {
    if (hm.size >= 12)
      result = le32 (hm.data + 8);
  } else if (hm.size >= 18) {
    guint32 serial = le32 (hm.data + 14);
    guint64 start = size > TAIL_BYTES ? (guint64) size - TAIL_BYTES : 0;

    if (gst_pad_pull_range (self->sinkpad, start, (guint) (size - (gint64) start), &tail)
        == GST_FLOW_OK) {
      gint64 i;

      gst_buffer_map (tail, &tm, GST_MAP_READ);
      /* The last page of this stream: capture pattern, version 0, the stream's serial. */
      for (i = (gint64) tm.size - 27; i >= 0; --i) {
        const guint8 *p = tm.data + i;
        if (memcmp (p, "OggS", 4) == 0 && p[4] == 0 && le32 (p + 14) == serial) {
          guint64 granule = le64 (p + 6);
          if ((p[5] & 0x04) != 0 && granule != G_MAXUINT64 && granule >= (guint64) self->info.preSkip)
            result = (gint64) (granule - (guint64) self->info.preSkip);
          break;
        }
      }
      gst_buffer_unmap (tail, &tm);
      gst_buffer_unref (tail);
    }
  }
  gst_buffer_unmap (head, &hm);
  gst_buffer_unref (head);
  return result;
}

static gboolean
start_stream (GstLowvoxDemux * self)
{
  GstCaps *caps;
  GstSegment segment;
  GstTagList *tags;
  gchar *stream_id;
  gint i;

  stream_id = gst_pad_create_stream_id (self->srcpad, GST_ELEMENT (self), NULL);
  gst_pad_push_event (self->srcpad, gst_event_new_stream_start (stream_id));
  g_free (stream_id);

  caps = gst_caps_new_simple ("audio/x-lowvox", "flavor", G_TYPE_INT, self->info.flavor,
      "rate", G_TYPE_INT, 8000, "channels", G_TYPE_INT, 1, NULL);
  gst_pad_push_event (self->srcpad, gst_event_new_caps (caps));
  gst_caps_unref (caps);

  gst_segment_init (&segment, GST_FORMAT_TIME);
  if (self->duration_samples >= 0)
    segment.duration = samples_to_time ((guint64) self->duration_samples);
  gst_pad_push_event (self->srcpad, gst_event_new_segment (&segment));

  tags = gst_tag_list_new (GST_TAG_AUDIO_CODEC, "lowvox",
      GST_TAG_NOMINAL_BITRATE, self->info.flavor == LOWVOX_FLAVOR_6500 ? 6500 : 8500, NULL);
  for (i = 0; i < lowvox_stream_reader_comment_count (self->reader); ++i) {
    const gchar *comment = lowvox_stream_reader_comment (self->reader, i);
    const gchar *eq = strchr (comment, '=');
    if (eq != NULL) {
      gchar *key = g_strndup (comment, (gsize) (eq - comment));
      gst_vorbis_tag_add (tags, key, eq + 1);
      g_free (key);
    }
  }
  if (lowvox_stream_reader_vendor (self->reader)[0] != '\0')
    gst_tag_list_add (tags, GST_TAG_MERGE_REPLACE, GST_TAG_ENCODER,
        lowvox_stream_reader_vendor (self->reader), NULL);
  gst_tag_list_set_scope (tags, GST_TAG_SCOPE_STREAM);
  gst_pad_push_event (self->srcpad, gst_event_new_tag (tags));
  self->started = TRUE;
  return TRUE;
}

/* Block i's decoded samples start pre-skip samples before i * block samples. */
static void
block_times (GstLowvoxDemux * self, guint64 index, GstClockTime * ts, GstClockTime * duration)
{
  guint64 B = (guint64) self->info.blockSamples, skip = (guint64) self->info.preSkip;
  guint64 start = index * B, end = start + B;

  start = start > skip ? start - skip : 0;
  end = end > skip ? end - skip : 0;
  *ts = samples_to_time (start);
  *duration = samples_to_time (end) - *ts;
}

static guint64 excess_samples (GstLowvoxDemux * self);

static GstFlowReturn
push_held (GstLowvoxDemux * self, gboolean last)
{
  GstBuffer *buffer = gst_buffer_new_memdup (self->held, (gsize) self->info.blockBytes);
  guint64 start_clip = 0, end_clip = 0;
  GstClockTime ts, duration;

  block_times (self, self->held_index, &ts, &duration);
  GST_BUFFER_PTS (buffer) = ts;
  GST_BUFFER_DURATION (buffer) = duration;
  /* The pre-skip rides on the link's first block that arrived: when the blocks before it were
   * lost, the gap that stood for them covered the pre-skip too, and the decoder trims it from the
   * rebuilt frames that come out with this block. */
  if (self->held_first)
    start_clip = (guint64) self->info.preSkip;
  if (last) {
    end_clip = MIN (excess_samples (self), (guint64) self->info.blockSamples - start_clip);
    GST_BUFFER_DURATION (buffer) -= samples_to_time (end_clip);
  }
  if (self->held_first)
    GST_BUFFER_FLAG_SET (buffer, GST_BUFFER_FLAG_DISCONT);
  if (start_clip != 0 || end_clip != 0)
    gst_buffer_add_audio_clipping_meta (buffer, GST_FORMAT_DEFAULT, start_clip, end_clip);
  self->have_held = FALSE;
  self->held_first = FALSE;
  return gst_pad_push (self->srcpad, buffer);
}

/* Samples the blocks so far decode to beyond the stream's declared end (0 when not known). */
static guint64
excess_samples (GstLowvoxDemux * self)
{
  guint64 accounted = self->blocks * (guint64) self->info.blockSamples;
  guint64 wanted = (guint64) self->duration_samples + (guint64) self->info.preSkip;

  return self->duration_samples >= 0 && accounted > wanted ? accounted - wanted : 0;
}

/* The run of lost blocks as one gap: its time, trimmed to the declared end at the stream's end. */
static void
push_lost_run (GstLowvoxDemux * self, gboolean last)
{
  GstClockTime ts, duration, end_ts, end_duration;

  if (self->run_blocks == 0)
    return;
  block_times (self, self->run_start, &ts, &duration);
  block_times (self, self->run_start + self->run_blocks - 1, &end_ts, &end_duration);
  /* A lost first block's frames include the pre-skip: the gap covers them all. */
  if (self->run_start == 0)
    end_duration += samples_to_time ((guint64) self->info.preSkip);
  duration = end_ts + end_duration - ts;
  if (last) {
    GstClockTime excess = samples_to_time (excess_samples (self));
    duration = duration > excess ? duration - excess : 0;
  }
  self->run_blocks = 0;
  if (duration > 0)
    gst_pad_push_event (self->srcpad, gst_event_new_gap (ts, duration));
}

static void
post_damage (GstLowvoxDemux * self)
{
  LowvoxStreamDamage damage;

  if (lowvox_stream_reader_damage (self->reader, &damage) != LOWVOX_OK)
    return;
  if (damage.lostBlocks != 0 || damage.damagedPages != 0 || damage.gaps != 0 || damage.truncated)
    GST_ELEMENT_WARNING (self, STREAM, DEMUX, ("The lowvox stream is damaged"),
        ("%" G_GINT64_FORMAT " lost block(s), %" G_GINT64_FORMAT " damaged page(s), %"
            G_GINT64_FORMAT " gap(s)%s", (gint64) damage.lostBlocks,
            (gint64) damage.damagedPages, (gint64) damage.gaps,
            damage.truncated ? ", cut short" : ""));
  gst_element_post_message (GST_ELEMENT (self),
      gst_message_new_element (GST_OBJECT (self),
          gst_structure_new ("lowvox-stream-damage",
              "lost-blocks", G_TYPE_INT64, (gint64) damage.lostBlocks,
              "damaged-pages", G_TYPE_INT64, (gint64) damage.damagedPages,
              "gaps", G_TYPE_INT64, (gint64) damage.gaps,
              "truncated", G_TYPE_BOOLEAN, damage.truncated != 0, NULL)));
}

static void
gst_lowvox_demux_loop (GstPad * pad)
{
  GstLowvoxDemux *self = (GstLowvoxDemux *) gst_pad_get_parent (pad);
  GstFlowReturn ret = GST_FLOW_OK;
  guint8 block[64];
  int lost = 0, n;

  if (self->reader == NULL) {
    int error = 0;

    self->reader = lowvox_stream_reader_open (read_bytes, self, &error);
    if (self->reader == NULL) {
      if (error == LOWVOX_ERR_IO) {
        ret = GST_FLOW_FLUSHING;
      } else {
        GST_ELEMENT_ERROR (self, STREAM, DEMUX, ("Cannot read the lowvox stream"),
            ("%s", lowvox_strerror (error)));
        ret = GST_FLOW_ERROR;
      }
      goto pause;
    }
    lowvox_stream_reader_info (self->reader, &self->info);
    self->duration_samples = self->pull_mode ? find_duration (self) : -1;
    self->blocks = 0;
    self->have_held = FALSE;
    self->held_first = TRUE;
    self->run_blocks = 0;
    start_stream (self);
  }

  n = lowvox_stream_reader_next_block (self->reader, block, sizeof block, &lost);
  if (n < 0) {
    gboolean flushing;
    g_mutex_lock (&self->lock);
    flushing = self->flushing;
    g_mutex_unlock (&self->lock);
    if (flushing) {
      ret = GST_FLOW_FLUSHING;
    } else {
      GST_ELEMENT_ERROR (self, RESOURCE, READ, (NULL), ("%s", lowvox_strerror (n)));
      ret = GST_FLOW_ERROR;
    }
    goto pause;
  }
  if (n == 0) {
    if (self->duration_samples < 0) {
      /* Push mode: the length is known from the last page on. */
      self->duration_samples = lowvox_stream_reader_output_samples (self->reader);
      if (self->duration_samples >= 0)
        gst_element_post_message (GST_ELEMENT (self),
            gst_message_new_duration_changed (GST_OBJECT (self)));
    }
    if (self->have_held)
      ret = push_held (self, TRUE);
    else
      push_lost_run (self, TRUE);
    post_damage (self);
    if (ret == GST_FLOW_OK || ret == GST_FLOW_NOT_LINKED)
      ret = GST_FLOW_EOS;
    goto pause;
  }
  /* The newest good block, or the run of lost blocks, goes out once the next block shows it is
   * not the last (the last one carries the end trim). */
  if (self->have_held) {
    ret = push_held (self, FALSE);
    if (ret != GST_FLOW_OK)
      goto pause;
  }
  if (lost) {
    GST_LOG_OBJECT (self, "block %" G_GUINT64_FORMAT " lost", self->blocks);
    if (self->run_blocks == 0)
      self->run_start = self->blocks;
    self->run_blocks++;
  } else {
    push_lost_run (self, FALSE);
    memcpy (self->held, block, (gsize) n);
    self->have_held = TRUE;
    self->held_index = self->blocks;
  }
  self->blocks++;
  gst_object_unref (self);
  return;

pause:
  GST_DEBUG_OBJECT (self, "pausing: %s", gst_flow_get_name (ret));
  g_mutex_lock (&self->lock);
  self->finished = TRUE;
  g_cond_broadcast (&self->cond);
  g_mutex_unlock (&self->lock);
  gst_pad_pause_task (pad);
  if (ret == GST_FLOW_EOS) {
    gst_pad_push_event (self->srcpad, gst_event_new_eos ());
  } else if (ret == GST_FLOW_NOT_LINKED || ret < GST_FLOW_EOS) {
    if (ret != GST_FLOW_ERROR)
      GST_ELEMENT_FLOW_ERROR (self, ret);
    gst_pad_push_event (self->srcpad, gst_event_new_eos ());
  }
  gst_object_unref (self);
}

static GstFlowReturn
gst_lowvox_demux_chain (GstPad * pad, GstObject * parent, GstBuffer * buffer)
{
  GstLowvoxDemux *self = (GstLowvoxDemux *) parent;

  g_mutex_lock (&self->lock);
  while (gst_adapter_available (self->adapter) >= PUSH_QUEUE_LIMIT && !self->flushing
      && !self->finished)
    g_cond_wait (&self->cond, &self->lock);
  if (self->flushing || self->finished) {
    gboolean flushing = self->flushing;
    g_mutex_unlock (&self->lock);
    gst_buffer_unref (buffer);
    return flushing ? GST_FLOW_FLUSHING : GST_FLOW_EOS;
  }
  gst_adapter_push (self->adapter, buffer);
  g_cond_broadcast (&self->cond);
  g_mutex_unlock (&self->lock);
  return GST_FLOW_OK;
}

static void
set_flushing (GstLowvoxDemux * self, gboolean flushing)
{
  g_mutex_lock (&self->lock);
  self->flushing = flushing;
  g_cond_broadcast (&self->cond);
  g_mutex_unlock (&self->lock);
}

static gboolean
gst_lowvox_demux_sink_event (GstPad * pad, GstObject * parent, GstEvent * event)
{
  GstLowvoxDemux *self = (GstLowvoxDemux *) parent;

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_EOS:
      g_mutex_lock (&self->lock);
      self->upstream_eos = TRUE;
      g_cond_broadcast (&self->cond);
      g_mutex_unlock (&self->lock);
      gst_event_unref (event);
      return TRUE;
    case GST_EVENT_SEGMENT:
    case GST_EVENT_CAPS:
    case GST_EVENT_STREAM_START:
    case GST_EVENT_TAG:
      /* The source pad sends its own. */
      gst_event_unref (event);
      return TRUE;
    default:
      return gst_pad_event_default (pad, parent, event);
  }
}

static gboolean
gst_lowvox_demux_src_query (GstPad * pad, GstObject * parent, GstQuery * query)
{
  GstLowvoxDemux *self = (GstLowvoxDemux *) parent;

  switch (GST_QUERY_TYPE (query)) {
    case GST_QUERY_DURATION:{
      GstFormat format;
      gst_query_parse_duration (query, &format, NULL);
      if (format == GST_FORMAT_TIME && self->reader != NULL && self->duration_samples >= 0) {
        gst_query_set_duration (query, GST_FORMAT_TIME,
            (gint64) samples_to_time ((guint64) self->duration_samples));
        return TRUE;
      }
      return FALSE;
    }
    case GST_QUERY_SEEKING:{
      GstFormat format;
      gst_query_parse_seeking (query, &format, NULL, NULL, NULL);
      gst_query_set_seeking (query, format, FALSE, 0, -1);
      return TRUE;
    }
    default:
      return gst_pad_query_default (pad, parent, query);
  }
}

static gboolean
gst_lowvox_demux_src_event (GstPad * pad, GstObject * parent, GstEvent * event)
{
  if (GST_EVENT_TYPE (event) == GST_EVENT_SEEK) {
    /* The stream is read from the start to the end. */
    gst_event_unref (event);
    return FALSE;
  }
  return gst_pad_event_default (pad, parent, event);
}

static void
reset_stream (GstLowvoxDemux * self)
{
  lowvox_stream_reader_destroy (self->reader);
  self->reader = NULL;
  self->offset = 0;
  self->started = FALSE;
  self->have_held = FALSE;
  self->upstream_eos = FALSE;
  self->duration_samples = -1;
  g_mutex_lock (&self->lock);
  self->finished = FALSE;
  gst_adapter_clear (self->adapter);
  g_mutex_unlock (&self->lock);
}

static gboolean
gst_lowvox_demux_sink_activate (GstPad * pad, GstObject * parent)
{
  GstQuery *query = gst_query_new_scheduling ();
  gboolean pull = FALSE;

  if (gst_pad_peer_query (pad, query))
    pull = gst_query_has_scheduling_mode_with_flags (query, GST_PAD_MODE_PULL,
        GST_SCHEDULING_FLAG_SEEKABLE);
  gst_query_unref (query);
  return gst_pad_activate_mode (pad, pull ? GST_PAD_MODE_PULL : GST_PAD_MODE_PUSH, TRUE);
}

static gboolean
gst_lowvox_demux_sink_activate_mode (GstPad * pad, GstObject * parent, GstPadMode mode,
    gboolean active)
{
  GstLowvoxDemux *self = (GstLowvoxDemux *) parent;

  if (active) {
    reset_stream (self);
    self->pull_mode = mode == GST_PAD_MODE_PULL;
    set_flushing (self, FALSE);
    return gst_pad_start_task (self->srcpad, (GstTaskFunction) gst_lowvox_demux_loop,
        self->srcpad, NULL);
  }
  set_flushing (self, TRUE);
  gst_pad_stop_task (self->srcpad);
  reset_stream (self);
  return TRUE;
}

static gboolean
gst_lowvox_demux_src_activate_mode (GstPad * pad, GstObject * parent, GstPadMode mode,
    gboolean active)
{
  GstLowvoxDemux *self = (GstLowvoxDemux *) parent;

  if (!active) {
    /* Wake the reader if it waits for bytes, then let the streaming thread end. */
    set_flushing (self, TRUE);
    gst_pad_stop_task (pad);
  }
  return TRUE;
}

static void
gst_lowvox_demux_finalize (GObject * object)
{
  GstLowvoxDemux *self = (GstLowvoxDemux *) object;

  lowvox_stream_reader_destroy (self->reader);
  g_object_unref (self->adapter);
  g_mutex_clear (&self->lock);
  g_cond_clear (&self->cond);
  G_OBJECT_CLASS (gst_lowvox_demux_parent_class)->finalize (object);
}

static void
gst_lowvox_demux_class_init (GstLowvoxDemuxClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);

  gobject_class->finalize = gst_lowvox_demux_finalize;
  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "lowvox stream demuxer",
      "Codec/Demuxer/Audio",
      "Reads Ogg lowvox streams and legacy .lvx files into lowvox blocks: reports the "
      "declared duration, passes comments on as tags, and turns blocks missing from a "
      "damaged stream into gaps for the decoder to conceal",
      "lowvox developers");
  GST_DEBUG_CATEGORY_INIT (lowvox_demux_debug, "lowvoxdemux", 0, "lowvox demuxer");
}

static void
gst_lowvox_demux_init (GstLowvoxDemux * self)
{
  self->sinkpad = gst_pad_new_from_static_template (&sink_template, "sink");
  gst_pad_set_activate_function (self->sinkpad, gst_lowvox_demux_sink_activate);
  gst_pad_set_activatemode_function (self->sinkpad, gst_lowvox_demux_sink_activate_mode);
  gst_pad_set_chain_function (self->sinkpad, gst_lowvox_demux_chain);
  gst_pad_set_event_function (self->sinkpad, gst_lowvox_demux_sink_event);
  gst_element_add_pad (GST_ELEMENT (self), self->sinkpad);

  self->srcpad = gst_pad_new_from_static_template (&src_template, "src");
  gst_pad_set_query_function (self->srcpad, gst_lowvox_demux_src_query);
  gst_pad_set_event_function (self->srcpad, gst_lowvox_demux_src_event);
  gst_pad_set_activatemode_function (self->srcpad, gst_lowvox_demux_src_activate_mode);
  gst_pad_use_fixed_caps (self->srcpad);
  gst_element_add_pad (GST_ELEMENT (self), self->srcpad);

  g_mutex_init (&self->lock);
  g_cond_init (&self->cond);
  self->adapter = gst_adapter_new ();
  self->duration_samples = -1;
}
