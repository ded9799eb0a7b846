#!/usr/bin/python3
"""Small ONNX models that keep the contracts of the speaker models, for tests and benchmarks.

No real speaker model can be fetched here, so this writes stand-ins with the same inputs and
outputs:

  voice.onnx                    embedder: "x" [1, T, 80] -> "embedding" [1, 192]; a voice
                                signature from how fast the low bands change (see voice_signature)
  voice-mini.onnx               the same signature through another projection, to 128 dimensions:
                                a newer model whose every vector differs while voices keep their
                                likeness
  segmentation-energy.onnx      segmenter: [1, 1, 160000] -> [1, 589, 7]; class 1 where the
                                frame's log energy is above a floor (max-pooled over +-15 frames),
                                class 0 elsewhere
  segmentation-scripted.onnx    segmenter whose class follows each frame's mean sample: the
                                score of class c is -|mean - c|, so a test writes classes (and,
                                with x.5, ties) as audio
  voice-no-embedding.onnx, voice-empty.onnx, voice-nonfinite.onnx,
  segmentation-3-classes.onnx, not-a-model.onnx
                                faulty files
  fbank-input.f32, fbank-reference.f32
                                a test signal and its features from the reference filterbank below

Usage:
  make_speaker_models.py models OUT_DIR
  make_speaker_models.py fbank IN.f32 OUT.f32      features of raw float32 samples (reference)

Needs numpy and onnx (Debian: python3-numpy, python3-onnx), and espeak-ng for the voice model's
reference signature.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import wave

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17

# ---------------------------------------------------------------------------------------------
# Reference filterbank: 400-sample frames every 160 samples, DC removal, pre-emphasis 0.97, the
# window (0.5 - 0.5 cos(2 pi i / 399))^0.85, a 512-point FFT, bins 0..255, 80 mel bands from 20 Hz
# to 8000 Hz, natural log floored at 2^-23. Single precision where the features are single.

FRAME = 400
SHIFT = 160
BINS = 256
BANDS = 80
FLOOR = np.float32(2.0**-23)


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def window():
    i = np.arange(FRAME, dtype=np.float64)
    return ((0.5 - 0.5 * np.cos(2.0 * np.pi * i / (FRAME - 1))) ** 0.85).astype(np.float32)


def mel_weights():
    """[256, 80] float32: the triangular band weights, zero outside each band's bins."""
    low = mel(20.0)
    step = (mel(8000.0) - low) / (BANDS + 1)
    w = np.zeros((BINS, BANDS), dtype=np.float32)
    for m in range(BANDS):
        left, centre, right = low + step * m, low + step * (m + 1), low + step * (m + 2)
        for k in range(BINS):
            v = mel(k * 31.25)
            if left < v < right:
                weight = (v - left) / (centre - left) if v <= centre else (right - v) / (right - centre)
                w[k, m] = np.float32(weight)
    return w


def fbank(samples):
    samples = np.asarray(samples, dtype=np.float32)
    n = samples.size
    if n < FRAME:
        return np.zeros((0, BANDS), dtype=np.float32)
    frames = (n - FRAME) // SHIFT + 1
    idx = np.arange(FRAME)[None, :] + SHIFT * np.arange(frames)[:, None]
    x = samples[idx]
    x = x - (np.sum(x, axis=1, dtype=np.float32) / np.float32(FRAME))[:, None]
    y = np.empty_like(x)
    y[:, 1:] = x[:, 1:] - np.float32(0.97) * x[:, :-1]
    y[:, 0] = x[:, 0] - np.float32(0.97) * x[:, 0]
    y = y * window()[None, :]
    spectrum = np.fft.rfft(y, n=512, axis=1)[:, :BINS]
    power = (spectrum.real**2 + spectrum.imag**2).astype(np.float32)
    energy = power @ mel_weights()
    energy = np.where(np.isnan(energy), FLOOR, np.maximum(energy, FLOOR))
    return np.log(energy).astype(np.float32)


# ---------------------------------------------------------------------------------------------
# The stand-in voice model. Per-band mean removal (done by the program before the model) cancels
# every linear statistic of the features, and plain band spreads of two voices are nearly
# parallel, so the signature is the log standard deviation over time of the frame-to-frame change
# of bands 0..11: centred across the bands, normalised, minus the mean signature of four other
# voices, and spread to 192 dimensions by a fixed orthonormal projection (cosines are kept).

SIGNATURE_BANDS = 12
EMBEDDING = 192
REFERENCE_VOICES = ["en+m1", "en+f2", "en+f5", "en-us+m7"]
REFERENCE_TEXT = [
    "The committee will meet again on Thursday to review the budget for next year.",
    "Please make sure that every document is signed before the end of the month.",
    "We measured the temperature twice a day and wrote the numbers in a small notebook.",
]


def voice_signature(features):
    """numpy twin of the graph in voice_model(), on features after mean removal."""
    d = features[1:, :SIGNATURE_BANDS] - features[:-1, :SIGNATURE_BANDS]
    v = 0.5 * np.log(np.mean((d - d.mean(axis=0)) ** 2, axis=0) + 1e-10)
    v = v - v.mean()
    return v / (np.linalg.norm(v) + 1e-6)


def resample_to_16k(x, rate):
    """Band-limited resampling of a whole clip through its spectrum."""
    if rate == 16000:
        return x.astype(np.float32)
    m = int(round(x.size * 16000 / rate))
    spectrum = np.fft.rfft(x.astype(np.float64))
    return (np.fft.irfft(spectrum[: m // 2 + 1], m) * (m / x.size)).astype(np.float32)


def speak(voice, text):
    """espeak-ng speech as 16 kHz float32."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-w", path, text], check=True)
        with wave.open(path) as w:
            rate = w.getframerate()
            pcm = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)
    return resample_to_16k(pcm.astype(np.float32) / 32768.0, rate)


def reference_signature():
    if shutil.which("espeak-ng") is None:
        # Only the test that tells espeak voices apart depends on it, and it skips without espeak.
        sys.stderr.write("espeak-ng not found: the voice model subtracts no reference signature\n")
        return np.zeros(SIGNATURE_BANDS, dtype=np.float32)
    signatures = []
    for voice in REFERENCE_VOICES:
        for text in REFERENCE_TEXT:
            f = fbank(speak(voice, text))
            signatures.append(voice_signature(f - f.mean(axis=0)))
    return np.mean(signatures, axis=0).astype(np.float32)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def ints(name, values):
    return const(name, np.asarray(values, dtype=np.int64))


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def voice_model(mean_signature, seed=20240611, dimensions=EMBEDDING):
    rng = np.random.default_rng(seed)
    q, _ = np.linalg.qr(rng.standard_normal((dimensions, SIGNATURE_BANDS)))
    projection = q.T.astype(np.float32)  # orthonormal rows
    big = np.iinfo(np.int64).max
    nodes = [
        helper.make_node("Slice", ["x", "zero", "bands", "two"], ["low"]),
        helper.make_node("Slice", ["low", "one", "end", "one"], ["later"]),
        helper.make_node("Slice", ["low", "zero", "minus_one", "one"], ["earlier"]),
        helper.make_node("Sub", ["later", "earlier"], ["delta"]),
        helper.make_node("ReduceMean", ["delta"], ["delta_mean"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["delta", "delta_mean"], ["centred"]),
        helper.make_node("Mul", ["centred", "centred"], ["squared"]),
        helper.make_node("ReduceMean", ["squared"], ["variance"], axes=[1], keepdims=0),
        helper.make_node("Add", ["variance", "tiny"], ["variance_safe"]),
        helper.make_node("Log", ["variance_safe"], ["log_variance"]),
        helper.make_node("Mul", ["log_variance", "half"], ["log_sd"]),
        helper.make_node("ReduceMean", ["log_sd"], ["band_mean"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["log_sd", "band_mean"], ["shape"]),
        helper.make_node("ReduceL2", ["shape"], ["length"], axes=[1], keepdims=1),
        helper.make_node("Add", ["length", "small"], ["length_safe"]),
        helper.make_node("Div", ["shape", "length_safe"], ["signature"]),
        helper.make_node("Sub", ["signature", "reference"], ["distinct"]),
        helper.make_node("MatMul", ["distinct", "projection"], ["embedding"]),
    ]
    inits = [
        ints("zero", [0]),
        ints("one", [1]),
        ints("two", [2]),
        ints("bands", [SIGNATURE_BANDS]),
        ints("end", [big]),
        ints("minus_one", [-1]),
        const("tiny", np.float32(1e-10)),
        const("half", np.float32(0.5)),
        const("small", np.float32(1e-6)),
        const("reference", mean_signature.reshape(1, SIGNATURE_BANDS)),
        const("projection", projection),
    ]
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "T", BANDS])
    y = helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, dimensions])
    return helper.make_graph(nodes, "voice", [x], [y], inits)


def faulty_voice_model(kind):
    """Models that load but break the embedding contract."""
    nodes = [helper.make_node("ReduceMean", ["x"], ["pooled"], axes=[1], keepdims=0)]
    inits = []
    out = "embedding"
    shape = [1, BANDS]
    if kind == "no-embedding":
        nodes.append(helper.make_node("Identity", ["pooled"], ["vector"]))
        out = "vector"
    elif kind == "empty":
        nodes.append(helper.make_node("Slice", ["pooled", "zero", "zero", "one"], ["embedding"]))
        inits += [ints("zero", [0]), ints("one", [1])]
        shape = [1, 0]
    elif kind == "nonfinite":
        nodes.append(helper.make_node("Mul", ["pooled", "nothing"], ["none"]))
        nodes.append(helper.make_node("Sub", ["none", "unit"], ["negative"]))
        nodes.append(helper.make_node("Log", ["negative"], ["embedding"]))
        inits += [const("nothing", np.float32(0)), const("unit", np.float32(1))]
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "T", BANDS])
    y = helper.make_tensor_value_info(out, TensorProto.FLOAT, shape)
    return helper.make_graph(nodes, "voice_" + kind.replace("-", "_"), [x], [y], inits)


# Segmenter geometry: a window of 160000 samples gives 589 frames of 270 samples from sample 360.
WINDOW = 160000
FRAMES = 589
FRAME_START = 360
FRAME_LENGTH = 270
ENERGY_FLOOR = 1e-6  # mean square, -60 dBFS
POOL = 15


def frames_nodes():
    """Nodes cutting the window "audio" into "frames" [1, 589, 270]."""
    nodes = [
        helper.make_node("Slice", ["audio", "first", "last", "two"], ["span"]),
        helper.make_node("Reshape", ["span", "frame_shape"], ["frames"]),
    ]
    inits = [
        ints("first", [FRAME_START]),
        ints("last", [FRAME_START + FRAMES * FRAME_LENGTH]),
        ints("two", [2]),
        ints("frame_shape", [1, FRAMES, FRAME_LENGTH]),
    ]
    return nodes, inits


def segmenter_io(classes):
    x = helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, 1, WINDOW])
    y = helper.make_tensor_value_info("classes", TensorProto.FLOAT, [1, FRAMES, classes])
    return x, y


def energy_segmenter():
    nodes, inits = frames_nodes()
    nodes += [
        helper.make_node("Mul", ["frames", "frames"], ["power"]),
        helper.make_node("ReduceMean", ["power"], ["energy"], axes=[2], keepdims=0),
        helper.make_node("Add", ["energy", "tiny"], ["energy_safe"]),
        helper.make_node("Log", ["energy_safe"], ["log_energy"]),
        helper.make_node("Sub", ["log_energy", "log_floor"], ["above"]),
        helper.make_node("Reshape", ["above", "row_shape"], ["row"]),
        helper.make_node("MaxPool", ["row"], ["pooled"], kernel_shape=[2 * POOL + 1],
                         pads=[POOL, POOL], strides=[1]),
        helper.make_node("Reshape", ["pooled", "column_shape"], ["speech"]),
        helper.make_node("Concat", ["silence", "speech", "never"], ["classes"], axis=2),
    ]
    inits += [
        const("tiny", np.float32(1e-12)),
        const("log_floor", np.float32(np.log(ENERGY_FLOOR))),
        ints("row_shape", [1, 1, FRAMES]),
        ints("column_shape", [1, FRAMES, 1]),
        const("silence", np.zeros((1, FRAMES, 1), dtype=np.float32)),
        const("never", np.full((1, FRAMES, 5), -1e4, dtype=np.float32)),
    ]
    x, y = segmenter_io(7)
    return helper.make_graph(nodes, "energy_segmenter", [x], [y], inits)


def scripted_segmenter(classes):
    nodes, inits = frames_nodes()
    nodes += [
        helper.make_node("ReduceMean", ["frames"], ["level"], axes=[2], keepdims=1),
        helper.make_node("Sub", ["level", "class_values"], ["offset"]),
        helper.make_node("Abs", ["offset"], ["distance"]),
        helper.make_node("Neg", ["distance"], ["classes"]),
    ]
    inits.append(const("class_values", np.arange(classes, dtype=np.float32)))
    x, y = segmenter_io(classes)
    return helper.make_graph(nodes, "scripted_segmenter", [x], [y], inits)


def fbank_test_signal():
    """Noise, tones and a sweep at several levels, with a silent stretch: about 3 s."""
    rng = np.random.default_rng(7)
    t = np.arange(48000) / 16000.0
    x = 0.1 * rng.standard_normal(t.size)
    x += 0.3 * np.sin(2 * np.pi * 440.0 * t) + 0.2 * np.sin(2 * np.pi * (100.0 + 1200.0 * t) * t)
    x[16000:20000] *= 0.01
    x[30000:33000] = 0.0
    x[40000:] *= 3.0
    return x.astype(np.float32)


def write_models(out):
    os.makedirs(out, exist_ok=True)
    reference = reference_signature()
    save(voice_model(reference), os.path.join(out, "voice.onnx"))
    save(voice_model(reference, seed=20261217, dimensions=128), os.path.join(out, "voice-mini.onnx"))
    for kind in ("no-embedding", "empty", "nonfinite"):
        save(faulty_voice_model(kind), os.path.join(out, "voice-%s.onnx" % kind))
    save(energy_segmenter(), os.path.join(out, "segmentation-energy.onnx"))
    save(scripted_segmenter(7), os.path.join(out, "segmentation-scripted.onnx"))
    save(scripted_segmenter(3), os.path.join(out, "segmentation-3-classes.onnx"))
    with open(os.path.join(out, "not-a-model.onnx"), "wb") as f:
        f.write(b"this is not a model\n" * 64)
    signal = fbank_test_signal()
    signal.tofile(os.path.join(out, "fbank-input.f32"))
    fbank(signal).tofile(os.path.join(out, "fbank-reference.f32"))


def main(argv):
    if len(argv) == 3 and argv[1] == "models":
        write_models(argv[2])
    elif len(argv) == 4 and argv[1] == "fbank":
        fbank(np.fromfile(argv[2], dtype=np.float32)).tofile(argv[3])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
