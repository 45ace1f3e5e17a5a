"""sherpa-onnx's own offline decode of a transducer, for comparison with our services.

  bench_parakeet_raw.py MODEL_FOLDER AUDIO.f32 THREADS [CHUNK STEP]

AUDIO.f32 is raw 16 kHz mono float32. Without CHUNK the audio is decoded in one stream; with
CHUNK and STEP (samples) it is decoded in the pieces a chunked service cuts. Prints one JSON line:
load seconds, resident memory after load, decode seconds, audio seconds, real-time factor.
"""
import json
import os
import sys
import time

import numpy as np
import sherpa_onnx


def rss_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def main():
    folder, audio_path, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
    chunk = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    step = int(sys.argv[5]) if len(sys.argv) > 5 else chunk
    audio = np.fromfile(audio_path, dtype=np.float32)
    before = rss_mib()
    started = time.perf_counter()
    recognizer = sherpa_onnx.OfflineRecognizer.from_transducer(
        encoder=os.path.join(folder, "encoder.int8.onnx"), decoder=os.path.join(folder, "decoder.int8.onnx"),
        joiner=os.path.join(folder, "joiner.int8.onnx"), tokens=os.path.join(folder, "tokens.txt"),
        num_threads=threads, sample_rate=16000, feature_dim=80, decoding_method="greedy_search",
        model_type="nemo_transducer", provider="cpu")
    load = time.perf_counter() - started
    loaded = rss_mib()
    if chunk:
        pieces = [audio[at:at + chunk] for at in range(0, max(len(audio) - (chunk - step), 1), step)]
    else:
        pieces = [audio]
    started = time.perf_counter()
    for piece in pieces:
        stream = recognizer.create_stream()
        stream.accept_waveform(16000, piece)
        recognizer.decode_stream(stream)
    decode = time.perf_counter() - started
    seconds = len(audio) / 16000.0
    print(json.dumps({"load_s": round(load, 3), "rss_before_mib": round(before, 1), "rss_loaded_mib": round(loaded, 1),
                      "pieces": len(pieces), "decode_s": round(decode, 3), "audio_s": round(seconds, 2),
                      "rtf": round(decode / seconds, 4)}))


if __name__ == "__main__":
    main()
