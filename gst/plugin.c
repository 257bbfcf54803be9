/* The lowvox plugin: its elements and the typefinder for lowvox stream files. */
#include <string.h>

#include <lowvox/lowvox.h>

#include "gstlowvox.h"

#define PACKAGE "lowvox"

gint
gst_lowvox_caps_flavor (const GstCaps * caps)
{
  const GstStructure *s;
  const gchar *text;
  gint flavor;

  if (caps == NULL || gst_caps_get_size (caps) == 0)
    return -1;
  s = gst_caps_get_structure (caps, 0);
  if (gst_structure_get_int (s, "flavor", &flavor))
    return flavor == 0 || flavor == 1 ? flavor : -1;
  text = gst_structure_get_string (s, "flavor");
  if (text != NULL && (strcmp (text, "0") == 0 || strcmp (text, "1") == 0))
    return text[0] - '0';
  return -1;
}

/* Claims an Ogg stream only when its first packet is lowvox's identification header, and a
 * legacy .lvx file by its header, so that every other Ogg stream (Opus, Vorbis...) is left to
 * GStreamer's own Ogg typefinder, which ranks below this one. */
static void
lowvox_type_find (GstTypeFind * tf, gpointer user_data)
{
  const guint8 *data = gst_type_find_peek (tf, 0, 12);
  GstCaps *caps = (GstCaps *) user_data;

  if (data == NULL)
    return;
  if (memcmp (data, "OggS", 4) == 0) {
    const guint8 *page = gst_type_find_peek (tf, 0, 27);
    guint segments, header;
    const guint8 *packet;

    /* Page version 0, beginning of a stream. */
    if (page == NULL || page[4] != 0 || (page[5] & 0x02) == 0)
      return;
    segments = page[26];
    header = 27 + segments;
    packet = gst_type_find_peek (tf, header, 9);
    if (packet != NULL && memcmp (packet, "LowvoxHd", 8) == 0 && packet[8] == 1)
      gst_type_find_suggest (tf, GST_TYPE_FIND_MAXIMUM, caps);
    return;
  }
  /* .lvx: magic, version 1, flavor 0 or 1, two zero bytes. */
  if (memcmp (data, "LVOX", 4) == 0 && data[4] == 1 && data[5] <= 1 && data[6] == 0
      && data[7] == 0)
    gst_type_find_suggest (tf, GST_TYPE_FIND_LIKELY, caps);
}

static gboolean
plugin_init (GstPlugin * plugin)
{
  GstCaps *caps = gst_caps_from_string (GST_LOWVOX_STREAM_CAPS);
  gboolean ok = gst_type_find_register (plugin, "application/x-lowvox", GST_RANK_PRIMARY + 10,
      lowvox_type_find, "ogg,lvx", caps, caps, (GDestroyNotify) gst_caps_unref);

  ok &= gst_element_register (plugin, "lowvoxenc", GST_RANK_SECONDARY,
      gst_lowvox_enc_get_type ());
  ok &= gst_element_register (plugin, "lowvoxdec", GST_RANK_PRIMARY,
      gst_lowvox_dec_get_type ());
  ok &= gst_element_register (plugin, "lowvoxdemux", GST_RANK_PRIMARY,
      gst_lowvox_demux_get_type ());
  ok &= gst_element_register (plugin, "lowvoxmux", GST_RANK_NONE,
      gst_lowvox_mux_get_type ());
  ok &= gst_element_register (plugin, "rtplowvoxpay", GST_RANK_SECONDARY,
      gst_rtp_lowvox_pay_get_type ());
  ok &= gst_element_register (plugin, "rtplowvoxdepay", GST_RANK_SECONDARY,
      gst_rtp_lowvox_depay_get_type ());
  return ok;
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, lowvox,
    "lowvox narrowband speech codec: encoder, decoder with packet loss concealment, "
    "Ogg demuxer and muxer, RTP payloader and depayloader",
    plugin_init, LOWVOX_VERSION, "BSD", PACKAGE, LOWVOX_GST_ORIGIN)
