#!/usr/bin/env python3
"""Fails when a library folder includes a header of a folder above it.

The layers, bottom first, in the order the root CMakeLists.txt adds them. A file may include
headers of its own folder and of the folders listed before it; Tests/ and Benchmarks/ may
include anything.
"""
import os
import re
import sys

LAYERS = [
    "Sources/Utilities",
    "Platform/Defaults",
    "Platform/ModelHub",
    "Platform/Permissions",
    "Platform/Persistence",
    "Platform/PulseAudio",
    "Platform/TextAnalysis",
    "Platform/SpeechEngine",
    "Platform/SpeechRecognizer",
    "Platform/LanguageModel",
    "Sources/Values",
    "Sources/Services",
    "Sources/Models",
    "CorvelDesignKit",
    "Sources/Views",
    "Sources",
]
# Where a layer's headers are found from, when it is not the folder itself.
INCLUDE_ROOTS = {"CorvelDesignKit": ["CorvelDesignKit/Sources", "CorvelDesignKit/Sources/CorvelDesignKit"]}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(path):
    """The deepest layer folder holding path."""
    best = None
    for layer in LAYERS:
        if path == layer or path.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    os.chdir(root)
    sources = []
    for top in ("Sources", "Platform", "CorvelDesignKit"):
        for folder, _, files in os.walk(top):
            sources += [os.path.join(folder, f) for f in files if f.endswith((".h", ".cpp"))]
    folders = sorted({os.path.dirname(s) for s in sources if layer_of(os.path.dirname(s)) is None})
    if folders:
        print("check-includes: folders without a layer (add them to LAYERS): " + ", ".join(folders))
        return 1
    rank = {layer: i for i, layer in enumerate(LAYERS)}
    faults = []
    for source in sorted(sources):
        own = layer_of(os.path.dirname(source))
        with open(source, encoding="utf-8") as f:
            text = f.read()
        for name in INCLUDE.findall(text):
            if os.path.exists(os.path.join(os.path.dirname(source), name)):
                continue
            for layer in LAYERS:
                roots = INCLUDE_ROOTS.get(layer, [layer])
                if any(os.path.isfile(os.path.join(r, name)) for r in roots):
                    if rank[layer] > rank[own]:
                        faults.append(f"{source}: includes \"{name}\" of {layer}, which is above {own}")
                    break
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-includes: {len(faults)} include(s) against the layer order")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
