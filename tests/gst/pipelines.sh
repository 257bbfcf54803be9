#!/usr/bin/env bash
# The GStreamer plugin in whole gst-launch-1.0 pipelines, against the lowvox tool:
#   pipelines.sh GROUP LOWVOX_TOOL PLUGIN_DIR WORK_DIR DATA_DIR [PRELOAD]
# GROUP: transcode (lowvoxenc ! lowvoxdec against `lowvox transcode`), playback (playbin and
# decodebin against `lowvox decode`, pages cut out, Opus still played by its own decoder), mux
# (lowvoxenc ! lowvoxmux against `lowvox encode`), rtp (UDP on 127.0.0.1 with packets dropped),
# exports (the plugin's dynamic symbol table).
# Exits 77 (skipped) when GStreamer's tools or plugins are missing.
set -euo pipefail
group=$1 cli=$2 plugin_dir=$3 work=$4 data=$5 preload=${6:-}

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
[ -n "$plugin_dir" ] && [ -n "$cli" ] || skip "the GStreamer plugin or the lowvox tool is not built"
if [ "$group" = exports ]; then
  # The plugin's dynamic symbols: GStreamer's two entry points, none of the library it carries.
  symbols=$(nm -D --defined-only "$plugin_dir/libgstlowvox.so" | awk '{print $3}' | sort | xargs)
  [ "$symbols" = "gst_plugin_lowvox_get_desc gst_plugin_lowvox_register" ] \
    || fail "the plugin exports: $symbols"
  echo "ok: the plugin exports $symbols"
  exit 0
fi
command -v gst-launch-1.0 >/dev/null || skip "gst-launch-1.0 not installed (gstreamer1.0-tools)"
command -v sox >/dev/null || skip "sox not installed"

export GST_PLUGIN_PATH=$plugin_dir
: "${GST_REGISTRY:=$work/registry.bin}"
export GST_REGISTRY
# Registry scanning in this process (a forked scanner would not have the sanitizer runtime).
export GST_REGISTRY_FORK=no
# GStreamer's programs; in the sanitizer build with the sanitizer runtime loaded first, since the
# plugin is instrumented and the programs are not.
gst_env=()
if [ -n "$preload" ]; then
  gst_env=(LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0)
fi
gst_launch() { timeout 120 env "${gst_env[@]}" gst-launch-1.0 "$@"; }
have() { env "${gst_env[@]}" gst-inspect-1.0 "$1" >/dev/null 2>&1; }
for e in lowvoxenc wavparse wavenc decodebin playbin; do
  have "$e" || skip "GStreamer element $e not found"
done
rm -rf "$work"
mkdir -p "$work"
cd "$work"
speech=$data/speech_en_us.wav

launch() { gst_launch -q "$@" || fail "gst-launch-1.0 $*"; }
# The PCM samples of a WAV file, whatever its header holds.
pcm() { sox "$1" -t raw -e signed -b 16 -c 1 "$2"; }
same_pcm() {
  pcm "$1" "$1.raw"
  pcm "$2" "$2.raw"
  cmp -s "$1.raw" "$2.raw" || fail "$3: $1 and $2 differ ($(stat -c %s "$1.raw") and $(stat -c %s "$2.raw") bytes)"
  echo "ok: $3"
}
samples() { soxi -s "$1"; }
# An exit status as words: a signal's name past 128.
exit_status() {
  if [ "$1" -gt 128 ]; then echo "killed by SIG$(kill -l $(($1 - 128))) (exit status $1)"
  elif [ "$1" = 124 ]; then echo "timed out (exit status 124)"
  else echo "exit status $1"; fi
}
to_wav="audioconvert ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! wavenc"

case $group in
transcode)
  # Odd lengths: one sample, shorter than the look-ahead, between blocks, the whole file.
  for n in 1 100 12345 25276; do
    sox "$speech" in$n.wav trim 0 ${n}s
    for flavor in 0 1; do
      bitrate=$([ $flavor = 0 ] && echo 6500 || echo 8500)
      for complexity in -1 0 1; do
        # The tool's defaults are the plugin's: complexity 1, postfilter on.
        opts=(); props=()
        [ $complexity != 1 ] && opts+=(--complexity=$complexity) && props+=(complexity=$complexity)
        "$cli" transcode -q -f $flavor "${opts[@]}" in$n.wav cli-$n-$flavor-$complexity.wav
        launch filesrc location=in$n.wav ! wavparse ! lowvoxenc bitrate=$bitrate "${props[@]}" \
          ! lowvoxdec ! wavenc ! filesink location=gst-$n-$flavor-$complexity.wav
        same_pcm cli-$n-$flavor-$complexity.wav gst-$n-$flavor-$complexity.wav \
          "transcode, $n samples, flavor $flavor, complexity $complexity"
      done
    done
  done
  # The reference output: postfilter off against --exact.
  "$cli" transcode -q --exact in12345.wav cli-exact.wav
  launch filesrc location=in12345.wav ! wavparse ! lowvoxenc ! lowvoxdec postfilter=false \
    ! wavenc ! filesink location=gst-exact.wav
  same_pcm cli-exact.wav gst-exact.wav "transcode, postfilter off"
  # The learned enhancement against --postfilter learned.
  "$cli" transcode -q --postfilter learned in12345.wav cli-learned.wav
  launch filesrc location=in12345.wav ! wavparse ! lowvoxenc ! lowvoxdec learned=true \
    ! wavenc ! filesink location=gst-learned.wav
  same_pcm cli-learned.wav gst-learned.wav "transcode, learned enhancement"
  ;;
playback)
  sox "$speech" long.wav repeat 1
  for flavor in 0 1; do
    "$cli" encode -q -f $flavor long.wav s$flavor.ogg
    "$cli" decode -q s$flavor.ogg cli$flavor.wav
    launch playbin uri="file://$work/s$flavor.ogg" video-sink=fakesink \
      audio-sink="$to_wav ! filesink location=$work/playbin$flavor.wav"
    same_pcm cli$flavor.wav playbin$flavor.wav "playbin, flavor $flavor"
    # decodebin in pull mode, and the demuxer in push mode behind a queue.
    launch filesrc location=s$flavor.ogg ! decodebin ! $to_wav ! filesink location=decodebin$flavor.wav
    same_pcm cli$flavor.wav decodebin$flavor.wav "decodebin, flavor $flavor"
    launch filesrc location=s$flavor.ogg ! queue ! lowvoxdemux ! lowvoxdec ! wavenc \
      ! filesink location=push$flavor.wav
    same_pcm cli$flavor.wav push$flavor.wav "demuxer in push mode, flavor $flavor"
  done
  # Pages 4 and 5 cut out (page starts found by their capture pattern): the gap is concealed and
  # the stream plays to its declared length, as the tool decodes it.
  mapfile -t pages < <(grep -obUa OggS s0.ogg | cut -d: -f1)
  [ ${#pages[@]} -gt 8 ] || fail "expected more pages in s0.ogg"
  { head -c "${pages[4]}" s0.ogg; tail -c +"$((pages[6] + 1))" s0.ogg; } > cut.ogg
  "$cli" info cut.ogg | grep -q "lost frames:  [1-9]" || fail "cut.ogg is not damaged"
  "$cli" decode -q cut.ogg cli-cut.wav 2>/dev/null
  launch playbin uri="file://$work/cut.ogg" video-sink=fakesink \
    audio-sink="$to_wav ! filesink location=$work/playbin-cut.wav"
  [ "$(samples playbin-cut.wav)" = "$(samples long.wav)" ] || fail "cut stream: $(samples playbin-cut.wav) samples, not $(samples long.wav)"
  same_pcm cli-cut.wav playbin-cut.wav "playbin, pages cut out, full length"
  # The first audio page cut out: the lost blocks before the first that arrived carry the
  # pre-skip, and the stream still plays to exactly its declared length.
  { head -c "${pages[2]}" s0.ogg; tail -c +"$((pages[3] + 1))" s0.ogg; } > cut-first.ogg
  launch playbin uri="file://$work/cut-first.ogg" video-sink=fakesink \
    audio-sink="$to_wav ! filesink location=$work/playbin-cut-first.wav"
  [ "$(samples playbin-cut-first.wav)" = "$(samples long.wav)" ] \
    || fail "first page cut: $(samples playbin-cut-first.wav) samples, not $(samples long.wav)"
  echo "ok: playbin, first audio page cut out, full length"
  # An Opus Ogg file is still played, by Opus's own decoder.
  if have opusenc; then
    launch audiotestsrc num-buffers=50 ! audioconvert ! opusenc ! oggmux ! filesink location=opus.ogg
    out=$(gst_launch -v playbin uri="file://$work/opus.ogg" video-sink=fakesink \
      audio-sink="fakesink" 2>&1) || fail "playbin on an Opus file"
    grep -q "GstOpusDec" <<<"$out" || fail "the Opus file was not decoded by opusdec"
    grep -q "lowvox" <<<"$out" && fail "a lowvox element took part in playing Opus"
    echo "ok: Opus Ogg through opusdec"
  fi
  ;;
mux)
  sox "$speech" in.wav trim 0 20001s
  for flavor in 0 1; do
    bitrate=$([ $flavor = 0 ] && echo 6500 || echo 8500)
    "$cli" encode -q -f $flavor in.wav cli$flavor.ogg
    launch filesrc location=in.wav ! wavparse ! lowvoxenc bitrate=$bitrate \
      ! lowvoxmux ! filesink location=gst$flavor.ogg
    info=$("$cli" info gst$flavor.ogg)
    grep -q "duration:     2.500 s (20001 samples" <<<"$info" || fail "gst$flavor.ogg: $info"
    grep -q "lost frames:  0" <<<"$info" && grep -q "damage:       0 gap(s), 0 damaged page(s)$" <<<"$info" \
      || fail "gst$flavor.ogg is reported damaged: $info"
    "$cli" decode -q cli$flavor.ogg cli$flavor.wav
    "$cli" decode -q gst$flavor.ogg gst$flavor.wav
    same_pcm cli$flavor.wav gst$flavor.wav "lowvoxmux file, flavor $flavor"
  done
  # Tags become comments.
  have taginject || skip "GStreamer element taginject not found"
  launch filesrc location=in.wav ! wavparse ! taginject tags="title=Harbour,artist=Lowvox" \
    ! lowvoxenc ! lowvoxmux ! filesink location=tagged.ogg
  "$cli" info tagged.ogg | grep -q "tag:          TITLE=Harbour" || fail "no TITLE comment"
  "$cli" info tagged.ogg | grep -q "tag:          ARTIST=Lowvox" || fail "no ARTIST comment"
  echo "ok: tags as comments"
  ;;
rtp)
  for e in udpsrc udpsink rtpjitterbuffer identity; do
    have "$e" || skip "GStreamer element $e not found"
  done
  sox "$speech" in.wav repeat 2
  # A port of this work directory's own, so that two build trees can test at the same time.
  port=$((50000 + $(cksum <<<"$work" | cut -d' ' -f1) % 10000))
  for flavor in 0 1; do
    bitrate=$([ $flavor = 0 ] && echo 6500 || echo 8500)
    frames_per_packet=2   # 36 ms: one flavor-0 block or two flavor-1 blocks
    caps="application/x-rtp,media=audio,clock-rate=8000,encoding-name=LOWVOX,payload=96,flavor=(string)$flavor"
    # The receiver ends the stream with EOS on SIGINT. timeout runs here directly (not inside a
    # function) and in the foreground: it then passes the SIGINT below on to gst-launch-1.0 alone
    # and once. Without --foreground it also sends it again to its whole process group; but
    # gst-launch-1.0 handles only the first interrupt and then leaves SIGINT to its default
    # action, so on a loaded machine, where timeout may run the second kill late, that second
    # SIGINT killed the receiver in the middle of its shutdown. The file is written unbuffered,
    # so that its size shows what has arrived.
    timeout --foreground 120 env "${gst_env[@]}" gst-launch-1.0 -e -m udpsrc port=$port caps="$caps" \
      ! rtpjitterbuffer do-lost=true latency=300 ! rtplowvoxdepay ! lowvoxdec \
      ! identity check-imperfect-timestamp=true silent=true ! wavenc \
      ! filesink location=received$flavor.wav buffer-mode=unbuffered > receiver$flavor.log 2>&1 &
    receiver=$!
    trap 'kill $receiver 2>/dev/null || true' EXIT
    # The receiver is listening once its pipeline is playing.
    for _ in $(seq 100); do grep -q "PLAYING" receiver$flavor.log 2>/dev/null && break; sleep 0.1; done
    gst_launch -v filesrc location=in.wav ! wavparse ! lowvoxenc bitrate=$bitrate \
      ! rtplowvoxpay ! identity drop-probability=0.1 silent=false \
      ! udpsink host=127.0.0.1 port=$port > sender$flavor.log 2>&1 || fail "sender, flavor $flavor"
    # What the sender sent and dropped, packet by packet, in order.
    grep -o "last-message = \(chain\|dropping\)" sender$flavor.log | awk '{print $3}' > packets$flavor.txt
    sent=$(wc -l < packets$flavor.txt)
    dropped=$(grep -c dropping packets$flavor.txt || true)
    # Packets lost after the last one that arrived are never known to the receiver.
    trailing=$(tac packets$flavor.txt | awk '$1 != "dropping" {exit} {n++} END {print n+0}')
    [ "$dropped" -gt 0 ] || fail "no packet was dropped"
    expected=$(( (sent - trailing) * frames_per_packet * 144 ))
    # The stream is ended once the receiver has written all it can get (behind the WAV header
    # of 44 bytes; the jitter buffer holds packets for its latency), or after a minute at most:
    # a receiver short of data is then reported by the count of samples below.
    for _ in $(seq 600); do
      [ "$(stat -c %s received$flavor.wav 2>/dev/null || echo 0)" -ge $((44 + 2 * expected)) ] && break
      sleep 0.1
    done
    kill -INT $receiver
    status=0
    wait $receiver || status=$?
    trap - EXIT
    [ $status = 0 ] || fail "receiver, flavor $flavor: $(exit_status $status); the end of its log:
$(tail -8 receiver$flavor.log)"
    got=$(samples received$flavor.wav)
    [ "$got" = "$expected" ] || fail "flavor $flavor: received $got samples, sent $expected"
    # Every frame that did not arrive was concealed: decoded and concealed frames make up the
    # stream. (On a loaded machine the jitter buffer may also give up on a late packet, so more
    # than the dropped packets' frames can be concealed, never fewer.)
    decoded=$(grep -o "decoded-frames=(guint64)[0-9]*" receiver$flavor.log | grep -o "[0-9]*$")
    concealed=$(grep -o "concealed-frames=(guint64)[0-9]*" receiver$flavor.log | grep -o "[0-9]*$")
    [ $((decoded + concealed)) = $((expected / 144)) ] \
      || fail "flavor $flavor: $decoded frames decoded and $concealed concealed, $((expected / 144)) sent"
    [ "$concealed" -ge $(( (dropped - trailing) * frames_per_packet )) ] \
      || fail "flavor $flavor: $concealed frames concealed for $dropped lost packets"
    # Timestamps: each buffer starts where the previous ended, within 1 ms (the jitter buffer's
    # clock skew correction moves them by microseconds).
    worst=$(grep -o "imperfect-timestamp, delta=(gint64)-\?[0-9]*" receiver$flavor.log \
      | grep -o "\-\?[0-9]*$" | tr -d - | sort -n | tail -1)
    [ "${worst:-0}" -lt 1000000 ] || fail "flavor $flavor: timestamps jump by $worst ns"
    echo "ok: RTP flavor $flavor, $sent packets, $dropped dropped, $got samples, $concealed frames concealed, largest timestamp step ${worst:-0} ns"
  done
  ;;
*)
  fail "unknown group $group"
  ;;
esac
