#!/usr/bin/env bash
# Measures ffmpeg's encoder and decoder for video codec id 2 on the pictures of codec_bench (640x360, 60
# pictures, a key picture every 30), on one thread, and runs both decoders on both streams, so that the figures
# stand side by side with codec_bench's own (run codec_bench for our encoder's figures). ffmpeg's encode times
# include its start-up:
#   bench/codec_vs_ffmpeg.sh [folder holding codec_bench]      (default build/bin)
set -euo pipefail
bin=${1:-build/bin}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
frames=60
"$bin/codec_bench" --write-yuv="$tmp/src.yuv"
raw=(-f rawvideo -pix_fmt yuv420p -s 640x360 -r 25)

utime() { sed -n 's/.*bench: utime=\([0-9.]*\)s.*/\1/p' | tail -n 1; }
bits_per_frame() {
    ffprobe -v error -select_streams v -show_entries packet=size -of csv=p=0 "$1" |
        awk -v n="$frames" '{ s += $1 } END { printf "%.0f", s * 8 / n }'
}
psnr() {
    ffmpeg -hide_banner -nostdin -threads 1 -i "$1" "${raw[@]}" -i "$tmp/src.yuv" -lavfi psnr -f null - 2>&1 |
        sed -n 's/.*average:\([0-9.inf]*\).*/\1/p' | tail -n 1
}
fps() { awk -v n="$frames" -v t="$1" 'BEGIN { if (t > 0) printf "%.1f", n / t; else print "n/a" }'; }
fps10() { awk -v n="$((frames * 10))" -v t="$1" 'BEGIN { if (t > 0) printf "%.1f", n / t; else print "n/a" }'; }
# Decoding is timed over the stream played ten times, so that ffmpeg's start-up weighs little.
decode_time() { ffmpeg -hide_banner -nostdin -benchmark -threads 1 -stream_loop 9 -i "$1" -f null - 2>&1 | utime; }

matched=()
echo "ffmpeg (flv encoder and decoder, -threads 1):"
for q in 4 8 16; do
    t=$(ffmpeg -hide_banner -nostdin -y -benchmark "${raw[@]}" -i "$tmp/src.yuv" -threads 1 -c:v flv -q:v "$q" \
        -g 30 "$tmp/q$q.flv" 2>&1 | utime)
    d=$(decode_time "$tmp/q$q.flv")
    echo "  quantiser $q: encode $(fps "$t") fps, decode $(fps10 "$d") fps, $(bits_per_frame "$tmp/q$q.flv") bits/frame," \
        "PSNR $(psnr "$tmp/q$q.flv") dB"
done
for rate in 2000k 4000k; do
    t=$(ffmpeg -hide_banner -nostdin -y -benchmark "${raw[@]}" -i "$tmp/src.yuv" -threads 1 -c:v flv -b:v "$rate" \
        -g 30 "$tmp/r$rate.flv" 2>&1 | utime)
    bits=$(bits_per_frame "$tmp/r$rate.flv")
    echo "  bit rate $rate: encode $(fps "$t") fps, $bits bits/frame, PSNR $(psnr "$tmp/r$rate.flv") dB"
    matched+=("--bitrate-bytes=$((bits / 8))")
done
# Both decoders on both quantiser-4 streams; ffmpeg's stream asks for the deblocking post-filter, which our
# decoder applies and ffmpeg's does not.
"$bin/codec_bench" --write-flv="$tmp/ours.flv"
d=$(decode_time "$tmp/ours.flv")
echo "ffmpeg decoding our quantiser-4 stream: $(fps10 "$d") fps"
echo "our decoder (BM_Decode/0: our stream; BM_DecodeFlv: ffmpeg's quantiser-4 stream):"
"$bin/codec_bench" --decode-flv="$tmp/q4.flv" --benchmark_filter='BM_Decode/0|BM_DecodeFlv' 2>/dev/null | grep BM_
echo "our encoder in bit-rate mode at the bytes per picture that ffmpeg's bit-rate runs gave:"
"$bin/codec_bench" "${matched[@]}" --benchmark_filter=BM_EncodeBitRateMatched 2>/dev/null | grep BM_
