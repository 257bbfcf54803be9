/* rtplowvoxpay: lowvox blocks into RTP packets (docs/rtp-payload.md), through the library's
 * packetizer: whole blocks back to back, 8 kHz clock, the timestamp of the first block's first
 * sample. */
#include <string.h>

#include <gst/rtp/rtp.h>
#include <lowvox/rtp.h>

#include "gstlowvox.h"

/* Cuts incoming buffers into lowvox blocks, collects them in a packetizer and sends each finished
   group as one RTP packet. Negotiation must come first, since it settles the packet time and
   creates the packetizer that the buffer and event handlers use. Buffers and the end of the stream
   both send through push_packet, which derives a packet's time from the first valid buffer time
   plus the packetizer's sample count. A flush empties the packetizer without sending. */
GST_DEBUG_CATEGORY_STATIC (rtp_lowvox_pay_debug);
#define GST_CAT_DEFAULT rtp_lowvox_pay_debug

/* GObject reserves property id 0, so the real ids start after PROP_0. */
enum
{
  PROP_0,
  PROP_PTIME
};

typedef struct _GstRtpLowvoxPay
{
  /* Must stay the first member, for the casts from the base class pointer. */
  GstRTPBasePayload parent;

  /* Guarded by the object lock, as an application may set it while the stream is being negotiated. */
  guint ptime;                  /* milliseconds */

  gint flavor;
  /* Owned by the element; NULL before negotiation and after a failed attempt to create one. */
  LowvoxRtpPacketizer *packetizer;
  /* GST_CLOCK_TIME_NONE until a buffer with a valid PTS arrives. */
  GstClockTime base_pts;        /* of the stream's first block */
  guint64 samples;              /* since base_pts */
} GstRtpLowvoxPay;

typedef struct _GstRtpLowvoxPayClass
{
  GstRTPBasePayloadClass parent_class;
} GstRtpLowvoxPayClass;

G_DEFINE_TYPE (GstRtpLowvoxPay, gst_rtp_lowvox_pay, GST_TYPE_RTP_BASE_PAYLOAD);

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS ("audio/x-lowvox, flavor = (int) { 0, 1 }"));

/* The flavor is a string here but an integer on the sink side, because SDP parameters travel in
   caps as text. */
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-rtp, media = (string) audio, "
        "payload = (int) " GST_RTP_PAYLOAD_DYNAMIC_STRING ", clock-rate = (int) 8000, "
        "encoding-name = (string) LOWVOX, flavor = (string) { 0, 1 }"));

/* Settles the packet time in steps: the ptime property, replaced by the peer's ptime if it has
   one, then cut to the peer's maxptime and to the base class's limit. With a property of 36, a
   peer ptime of 100 and a maxptime of 80, the result is 80 ms; for flavor 0 that holds two whole
   blocks, or 72 ms. */
static gboolean
gst_rtp_lowvox_pay_set_caps (GstRTPBasePayload * payload, GstCaps * caps)
{
  GstRtpLowvoxPay *self = (GstRtpLowvoxPay *) payload;
  gint flavor = gst_lowvox_caps_flavor (caps);
  guint ptime;
  gint blocks;
  int error = 0;
  gchar flavor_text[2] = { 0, 0 };

  if (flavor < 0)
    return FALSE;
  /* Copied under the lock so that the rest works on one value; a later change of the property
     waits for the next caps. */
  GST_OBJECT_LOCK (self);
  ptime = self->ptime;
  GST_OBJECT_UNLOCK (self);
  /* A receiver's wishes from its session description (caps fields ptime and maxptime, as
   * SDP-derived caps carry them) come first; the base class's max-ptime, when set, bounds the
   * packet time too. */
  {
    GstCaps *peer = gst_pad_peer_query_caps (GST_RTP_BASE_PAYLOAD_SRCPAD (payload), NULL);
    /* Empty and ANY caps have no structure to read. Of several structures, only the first is
       consulted. */
    if (peer != NULL && !gst_caps_is_empty (peer) && !gst_caps_is_any (peer)) {
      const GstStructure *st = gst_caps_get_structure (peer, 0);
      guint wanted = 0, longest = 0;
      gint value;
      const gchar *text;
      /* Each field may be an integer or text. Text that is not a number parses as 0, which counts
         as no wish. */
      if (gst_structure_get_int (st, "ptime", &value) && value > 0)
        wanted = (guint) value;
      else if ((text = gst_structure_get_string (st, "ptime")) != NULL)
        wanted = (guint) g_ascii_strtoull (text, NULL, 10);
      if (gst_structure_get_int (st, "maxptime", &value) && value > 0)
        longest = (guint) value;
      else if ((text = gst_structure_get_string (st, "maxptime")) != NULL)
        longest = (guint) g_ascii_strtoull (text, NULL, 10);
      if (wanted > 0)
        ptime = wanted;
      if (longest > 0 && ptime > longest)
        ptime = longest;
    }
    if (peer != NULL)
      gst_caps_unref (peer);
  }
  /* max_ptime is in nanoseconds: 50000000 cuts a packet time of 72 ms to 50. A limit under one
     millisecond divides to 0, so MAX keeps it at 1. */
  if (payload->max_ptime > 0 && (guint64) ptime * GST_MSECOND > (guint64) payload->max_ptime)
    ptime = (guint) MAX (1, payload->max_ptime / GST_MSECOND);
  lowvox_rtp_packetizer_destroy (self->packetizer);
  self->packetizer = lowvox_rtp_packetizer_create (flavor, (int) ptime, 0, &error);
  if (self->packetizer == NULL)
    return FALSE;
  self->flavor = flavor;
  /* The new packetizer counts its samples from the start again, so the time they are added to must
     be taken anew from the next buffer. */
  self->base_pts = GST_CLOCK_TIME_NONE;
  self->samples = 0;
  blocks = lowvox_rtp_packetizer_blocks (self->packetizer);

  gst_rtp_base_payload_set_options (payload, "audio", TRUE, "LOWVOX", LOWVOX_RTP_CLOCK_RATE);
  /* The second byte stays 0 and ends the string. */
  flavor_text[0] = (gchar) ('0' + flavor);
  GST_INFO_OBJECT (self, "%d block(s), %d ms per packet", blocks,
      blocks * lowvox_block_samples (flavor) / 8);
  return gst_rtp_base_payload_set_outcaps (payload, "flavor", G_TYPE_STRING, flavor_text, NULL);
}

/* Builds and sends one packet from whole blocks. The data is copied, so the caller's array can be
   reused at once; the output buffer passes to the base class with the push. */
static GstFlowReturn
push_packet (GstRtpLowvoxPay * self, const guint8 * data, gint bytes, guint32 timestamp)
{
  GstRTPBasePayload *payload = GST_RTP_BASE_PAYLOAD (self);
  GstBuffer *out = gst_rtp_base_payload_allocate_output_buffer (payload, (guint) bytes, 0, 0);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  /* For flavor 0, 58 bytes make 58 / 29 = 2 blocks, which gives a duration of 72 ms below. */
  gint blocks = bytes / lowvox_block_bytes (self->flavor);

  gst_rtp_buffer_map (out, GST_MAP_WRITE, &rtp);
  memcpy (gst_rtp_buffer_get_payload (&rtp), data, (gsize) bytes);
  /* Every block is sent; the marker opens the stream. */
  if (timestamp == 0)
    gst_rtp_buffer_set_marker (&rtp, TRUE);
  /* Unmapped before the push, since the buffer no longer belongs to this function afterwards. */
  gst_rtp_buffer_unmap (&rtp);
  /* The packetizer counts samples from the stream's first one: the sample offset for perfect
   * RTP timestamps, and the time after the first block's. */
  GST_BUFFER_OFFSET (out) = timestamp;
  /* A timestamp of 576 samples lies 72 ms after base_pts. Without a base the PTS stays unset. */
  if (GST_CLOCK_TIME_IS_VALID (self->base_pts))
    GST_BUFFER_PTS (out) = self->base_pts + gst_util_uint64_scale_int (timestamp, GST_SECOND, 8000);
  GST_BUFFER_DURATION (out) =
      gst_util_uint64_scale_int (blocks * lowvox_block_samples (self->flavor), GST_SECOND, 8000);
  return gst_rtp_base_payload_push (payload, out);
}

/* Owns the buffer and releases it on both paths. Input buffers need not match packets: one may
   complete several packets or none, with blocks waiting in the packetizer between calls. */
static GstFlowReturn
gst_rtp_lowvox_pay_handle_buffer (GstRTPBasePayload * payload, GstBuffer * buffer)
{
  GstRtpLowvoxPay *self = (GstRtpLowvoxPay *) payload;
  GstFlowReturn ret = GST_FLOW_OK;
  GstMapInfo map;
  gint bytes;
  gsize i;

  if (self->packetizer == NULL) {
    gst_buffer_unref (buffer);
    return GST_FLOW_NOT_NEGOTIATED;
  }
  /* Taken once per negotiation; later packet times follow from the sample count, not from the PTS
     of later buffers. */
  if (!GST_CLOCK_TIME_IS_VALID (self->base_pts) && GST_BUFFER_PTS_IS_VALID (buffer))
    self->base_pts = GST_BUFFER_PTS (buffer);
  bytes = lowvox_block_bytes (self->flavor);
  gst_buffer_map (buffer, &map, GST_MAP_READ);
  /* Steps over whole blocks only: in 60 bytes of flavor 0, blocks start at 0 and 29, and the last
     2 bytes are not read. A failed push ends the loop, and its result goes back upstream. */
  for (i = 0; i + (gsize) bytes <= map.size && ret == GST_FLOW_OK; i += (gsize) bytes) {
    /* A flavor-1 frame takes 19 bytes and a flavor-0 block packs two frames into 29, so 19 per
       frame is enough for both. */
    guint8 packet[LOWVOX_RTP_MAX_FRAMES * 19];
    guint32 ts = 0;
    int n = lowvox_rtp_packetizer_add (self->packetizer, map.data + i, bytes, packet,
        sizeof packet, &ts);
    /* A positive n is the size of a finished packet; otherwise there is nothing to send yet. */
    if (n > 0)
      ret = push_packet (self, packet, n, ts);
  }
  gst_buffer_unmap (buffer, &map);
  gst_buffer_unref (buffer);
  return ret;
}

/* Empties the packetizer where the stream breaks off, then lets the parent handle the event. At
   EOS this order matters: the last packet has to go out before the event does. */
static gboolean
gst_rtp_lowvox_pay_sink_event (GstRTPBasePayload * payload, GstEvent * event)
{
  GstRtpLowvoxPay *self = (GstRtpLowvoxPay *) payload;

  if (GST_EVENT_TYPE (event) == GST_EVENT_EOS && self->packetizer != NULL) {
    /* The blocks collected so far as a shorter last packet. */
    guint8 packet[LOWVOX_RTP_MAX_FRAMES * 19];
    guint32 ts = 0;
    int n = lowvox_rtp_packetizer_flush (self->packetizer, packet, sizeof packet, &ts);
    if (n > 0)
      push_packet (self, packet, n, ts);
  }
  if (GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_STOP && self->packetizer != NULL) {
    guint8 packet[LOWVOX_RTP_MAX_FRAMES * 19];
    guint32 ts = 0;
    /* The result is discarded on purpose: blocks from before the flush must not share a packet
       with those that follow it. */
    lowvox_rtp_packetizer_flush (self->packetizer, packet, sizeof packet, &ts);
  }
  return GST_RTP_BASE_PAYLOAD_CLASS (gst_rtp_lowvox_pay_parent_class)->sink_event (payload, event);
}

static void
gst_rtp_lowvox_pay_set_property (GObject * object, guint prop_id, const GValue * value,
    GParamSpec * pspec)
{
  GstRtpLowvoxPay *self = (GstRtpLowvoxPay *) object;

  switch (prop_id) {
    case PROP_PTIME:
      GST_OBJECT_LOCK (self);
      self->ptime = g_value_get_uint (value);
      GST_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

static void
gst_rtp_lowvox_pay_get_property (GObject * object, guint prop_id, GValue * value,
    GParamSpec * pspec)
{
  GstRtpLowvoxPay *self = (GstRtpLowvoxPay *) object;

  switch (prop_id) {
    case PROP_PTIME:
      GST_OBJECT_LOCK (self);
      g_value_set_uint (value, self->ptime);
      GST_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
  }
}

/* Releases the packetizer, which outlives every stream until new caps or this call. */
static void
gst_rtp_lowvox_pay_finalize (GObject * object)
{
  lowvox_rtp_packetizer_destroy (((GstRtpLowvoxPay *) object)->packetizer);
  G_OBJECT_CLASS (gst_rtp_lowvox_pay_parent_class)->finalize (object);
}

static void
gst_rtp_lowvox_pay_class_init (GstRtpLowvoxPayClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstRTPBasePayloadClass *pay_class = GST_RTP_BASE_PAYLOAD_CLASS (klass);

  gobject_class->set_property = gst_rtp_lowvox_pay_set_property;
  gobject_class->get_property = gst_rtp_lowvox_pay_get_property;
  gobject_class->finalize = gst_rtp_lowvox_pay_finalize;

  /* GObject enforces the range, so the property is never 0. The upper limit of 576 ms equals 16
     flavor-0 blocks or 32 flavor-1 blocks. */
  g_object_class_install_property (gobject_class, PROP_PTIME,
      g_param_spec_uint ("ptime", "Packet time",
          "Audio per packet in milliseconds, rounded down to whole blocks (36 ms per "
          "flavor-0 block, 18 ms per flavor-1 block; at least one, at most 576 ms); the "
          "SDP's a=ptime. Read when the format is set", 1, 576, LOWVOX_RTP_DEFAULT_PTIME_MS,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "RTP lowvox payloader",
      "Codec/Payloader/Network/RTP",
      "Puts lowvox blocks into RTP packets (encoding-name LOWVOX, clock rate 8000, whole "
      "blocks back to back per packet time)",
      "lowvox developers");

  pay_class->set_caps = GST_DEBUG_FUNCPTR (gst_rtp_lowvox_pay_set_caps);
  pay_class->handle_buffer = GST_DEBUG_FUNCPTR (gst_rtp_lowvox_pay_handle_buffer);
  pay_class->sink_event = GST_DEBUG_FUNCPTR (gst_rtp_lowvox_pay_sink_event);
  GST_DEBUG_CATEGORY_INIT (rtp_lowvox_pay_debug, "rtplowvoxpay", 0, "lowvox RTP payloader");
}

static void
gst_rtp_lowvox_pay_init (GstRtpLowvoxPay * self)
{
  self->ptime = LOWVOX_RTP_DEFAULT_PTIME_MS;
  /* Needs setting by hand: the zero that GObject leaves would be a valid time, and the first
     buffer's PTS would never be taken. */
  self->base_pts = GST_CLOCK_TIME_NONE;
}
