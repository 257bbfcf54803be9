/* The lowvox GStreamer plugin: element types and what they share. */
#ifndef GST_LOWVOX_H
#define GST_LOWVOX_H

#include <gst/gst.h>

G_BEGIN_DECLS

/* Caps of coded lowvox blocks: whole blocks of one flavor, each buffer one or more of them. */
#define GST_LOWVOX_CAPS "audio/x-lowvox, flavor = (int) { 0, 1 }, rate = (int) 8000, channels = (int) 1"
/* Caps of a lowvox stream file (Ogg lowvox or legacy .lvx). */
#define GST_LOWVOX_STREAM_CAPS "application/x-lowvox"

GType gst_lowvox_enc_get_type (void);
GType gst_lowvox_dec_get_type (void);
GType gst_lowvox_demux_get_type (void);
GType gst_lowvox_mux_get_type (void);
GType gst_rtp_lowvox_pay_get_type (void);
GType gst_rtp_lowvox_depay_get_type (void);

/* The flavor in caps (an int field, or the SDP's string form): 0, 1, or -1 when missing. */
gint gst_lowvox_caps_flavor (const GstCaps * caps);

G_END_DECLS

#endif
