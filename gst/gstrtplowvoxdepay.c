/* rtplowvoxdepay: RTP packets of the lowvox payload format (docs/rtp-payload.md) into lowvox
 * blocks, through the library's depacketizer.
 *
 * Lost packets reach the decoder as GAP events: rtpjitterbuffer do-lost=true reports them as
 * packet-lost events, which the base class turns into gaps. Without such a jitter buffer, the
 * depacketizer finds the loss from the next packet's timestamp and this element sends the gap
 * itself; packets that come too late (after their gap was sent on) are dropped. */
#include <string.h>

#include <gst/rtp/rtp.h>
#include <lowvox/rtp.h>

#include "gstlowvox.h"

/* Passes the payload of each accepted RTP packet on as one buffer of lowvox blocks, with its
   duration set. Caps come first: negotiation creates the depacketizer, and until then packets
   produce nothing. The depacketizer then judges each packet from its sequence number, timestamp
   and payload size, and its answer decides whether the packet is dropped, passed on, or preceded
   by a gap. One flag, shared by the packet-lost and packet handlers, keeps a loss from being
   announced twice. */
GST_DEBUG_CATEGORY_STATIC (rtp_lowvox_depay_debug);
#define GST_CAT_DEFAULT rtp_lowvox_depay_debug

typedef struct _GstRtpLowvoxDepay
{
  /* Must stay the first member: the methods cast base class pointers straight to this type. */
  GstRTPBaseDepayload parent;

  gint flavor;
  /* Owned by the element; NULL until caps with a usable flavor have been accepted. */
  LowvoxRtpDepacketizer *depacketizer;
  gboolean lost_reported;       /* a packet-lost event came since the last packet */
} GstRtpLowvoxDepay;

typedef struct _GstRtpLowvoxDepayClass
{
  GstRTPBaseDepayloadClass parent_class;
} GstRtpLowvoxDepayClass;

/* Also defines gst_rtp_lowvox_depay_get_type, which plugin.c registers, and the parent class
   pointer that the overrides chain up through. */
G_DEFINE_TYPE (GstRtpLowvoxDepay, gst_rtp_lowvox_depay, GST_TYPE_RTP_BASE_DEPAYLOAD);

/* No flavor is named here, so caps without one still match the template; set_caps is where they
   are refused. */
static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-rtp, media = (string) audio, "
        "clock-rate = (int) 8000, encoding-name = (string) LOWVOX"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS (GST_LOWVOX_CAPS));

/* Runs for each new sink caps. The flavor may be an integer or the text "0" or "1", since
   gst_lowvox_caps_flavor reads both; the source caps always carry it as an integer. */
static gboolean
gst_rtp_lowvox_depay_set_caps (GstRTPBaseDepayload * depayload, GstCaps * caps)
{
  GstRtpLowvoxDepay *self = (GstRtpLowvoxDepay *) depayload;
  gint flavor = gst_lowvox_caps_flavor (caps);
  GstCaps *out;
  gboolean ok;

  if (flavor < 0) {
    GST_ERROR_OBJECT (self, "no flavor (0 or 1) in %" GST_PTR_FORMAT, caps);
    return FALSE;
  }
  /* The instance starts zeroed, so the first call passes NULL here. Later calls release the old
     depacketizer before its pointer is overwritten. */
  lowvox_rtp_depacketizer_destroy (self->depacketizer);
  self->depacketizer = lowvox_rtp_depacketizer_create (flavor, NULL);
  self->flavor = flavor;
  self->lost_reported = FALSE;
  depayload->clock_rate = LOWVOX_RTP_CLOCK_RATE;
  out = gst_caps_new_simple ("audio/x-lowvox", "flavor", G_TYPE_INT, flavor,
      "rate", G_TYPE_INT, 8000, "channels", G_TYPE_INT, 1, NULL);
  ok = gst_pad_set_caps (GST_RTP_BASE_DEPAYLOAD_SRCPAD (depayload), out);
  /* gst_pad_set_caps does not take over the caller's reference, so it is dropped here whatever the
     result. */
  gst_caps_unref (out);
  return ok;
}

/* Returns the buffer for the base class to push, or NULL when the packet yields nothing. The early
   returns leave lost_reported as it was, so a reported loss still counts for the next packet that
   is accepted. */
static GstBuffer *
gst_rtp_lowvox_depay_process (GstRTPBaseDepayload * depayload, GstRTPBuffer * rtp)
{
  GstRtpLowvoxDepay *self = (GstRtpLowvoxDepay *) depayload;
  LowvoxRtpPacketInfo info;
  const guint8 *payload = gst_rtp_buffer_get_payload (rtp);
  gint bytes = (gint) gst_rtp_buffer_get_payload_len (rtp);
  gint blocks;
  GstBuffer *out;

  if (self->depacketizer == NULL)
    return NULL;
  blocks = lowvox_rtp_depacketizer_push (self->depacketizer, gst_rtp_buffer_get_seq (rtp),
      gst_rtp_buffer_get_timestamp (rtp), payload, bytes, &info);
  if (blocks < 0) {
    GST_WARNING_OBJECT (self, "dropped a payload of %d bytes: not whole blocks", bytes);
    return NULL;
  }
  if (blocks == 0) {
    GST_DEBUG_OBJECT (self, "dropped packet %u: too late", gst_rtp_buffer_get_seq (rtp));
    return NULL;
  }
  /* The gap must end where this packet begins. With flavor 0 and two lost blocks, 2 * 288 samples
     at 8000 Hz give 72 ms, so a packet at 200 ms gets a gap from 128 ms to 200 ms. A start before
     zero is clamped to zero, as the unsigned subtraction would wrap. Pushing the event here puts
     it ahead of the packet's own buffer, which leaves only after the return. */
  if (info.lostBlocks > 0 && !self->lost_reported
      && GST_BUFFER_PTS_IS_VALID (rtp->buffer)) {
    /* Nobody upstream reported this loss: the gap before this packet. */
    GstClockTime duration = gst_util_uint64_scale_int ((guint64) info.lostBlocks *
        (guint64) lowvox_block_samples (self->flavor), GST_SECOND, 8000);
    GstClockTime pts = GST_BUFFER_PTS (rtp->buffer);
    GstClockTime start = pts > duration ? pts - duration : 0;
    GST_DEBUG_OBJECT (self, "%d block(s) lost before this packet", info.lostBlocks);
    gst_pad_push_event (GST_RTP_BASE_DEPAYLOAD_SRCPAD (depayload),
        gst_event_new_gap (start, duration));
  }
  self->lost_reported = FALSE;
  out = gst_rtp_buffer_get_payload_buffer (rtp);
  /* One flavor-1 block of 144 samples lasts 18 ms. */
  GST_BUFFER_DURATION (out) = gst_util_uint64_scale_int ((guint64) blocks *
      (guint64) lowvox_block_samples (self->flavor), GST_SECOND, 8000);
  return out;
}

/* Sets the flag that makes the next accepted packet skip its own gap, then lets the parent handle
   the event. */
static gboolean
gst_rtp_lowvox_depay_packet_lost (GstRTPBaseDepayload * depayload, GstEvent * event)
{
  GstRtpLowvoxDepay *self = (GstRtpLowvoxDepay *) depayload;

  self->lost_reported = TRUE;
  /* The base class sends the gap. */
  return GST_RTP_BASE_DEPAYLOAD_CLASS (gst_rtp_lowvox_depay_parent_class)->packet_lost
      (depayload, event);
}

/* Resets the depacketizer before the parent starts the element, so that a new run is not measured
   against packets of the previous one. The caps may not have arrived yet, hence the NULL check. */
static GstStateChangeReturn
gst_rtp_lowvox_depay_change_state (GstElement * element, GstStateChange transition)
{
  GstRtpLowvoxDepay *self = (GstRtpLowvoxDepay *) element;

  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && self->depacketizer != NULL)
    lowvox_rtp_depacketizer_reset (self->depacketizer);
  return GST_ELEMENT_CLASS (gst_rtp_lowvox_depay_parent_class)->change_state (element, transition);
}

/* Chains up last, because the parent's finalize ends the object's life. */
static void
gst_rtp_lowvox_depay_finalize (GObject * object)
{
  lowvox_rtp_depacketizer_destroy (((GstRtpLowvoxDepay *) object)->depacketizer);
  G_OBJECT_CLASS (gst_rtp_lowvox_depay_parent_class)->finalize (object);
}

static void
gst_rtp_lowvox_depay_class_init (GstRtpLowvoxDepayClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstRTPBaseDepayloadClass *depay_class = GST_RTP_BASE_DEPAYLOAD_CLASS (klass);

  gobject_class->finalize = gst_rtp_lowvox_depay_finalize;
  element_class->change_state = gst_rtp_lowvox_depay_change_state;
  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "RTP lowvox depayloader",
      "Codec/Depayloader/Network/RTP",
      "Extracts lowvox blocks from RTP packets (encoding-name LOWVOX, flavor from the "
      "caps as in the SDP fmtp line); lost packets become gaps for the decoder to conceal",
      "lowvox developers");

  depay_class->set_caps = GST_DEBUG_FUNCPTR (gst_rtp_lowvox_depay_set_caps);
  depay_class->process_rtp_packet = GST_DEBUG_FUNCPTR (gst_rtp_lowvox_depay_process);
  depay_class->packet_lost = GST_DEBUG_FUNCPTR (gst_rtp_lowvox_depay_packet_lost);
  GST_DEBUG_CATEGORY_INIT (rtp_lowvox_depay_debug, "rtplowvoxdepay", 0,
      "lowvox RTP depayloader");
}

/* Nothing to set: GObject zeroes the instance, and set_caps fills in the rest. */
static void
gst_rtp_lowvox_depay_init (GstRtpLowvoxDepay * self)
{
}
