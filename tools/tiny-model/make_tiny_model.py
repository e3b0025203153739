#!/usr/bin/python3
"""Writes a tiny llama-architecture GGUF model for end-to-end tests.

Two layers, 64-wide embeddings, random weights from a fixed seed and a real
tokenizer copied from one of llama.cpp's vocab-only files, so that the real
llama-server loads it in about a second and answers chat completions (with
nonsense, but deterministically).

    make_tiny_model.py --source <llama.cpp checkout> --output <file.gguf>

The gguf package is taken from the same checkout (<source>/gguf-py), so the
writer always matches the server that reads the file.
"""

import argparse
import os
import sys
from pathlib import Path

SEED = 20261216
EMBED = 64
LAYERS = 2
HEADS = 4
FFN = 128
CONTEXT = 16384
VOCAB_FILE = "models/ggml-vocab-llama-spm.gguf"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, type=Path, help="llama.cpp source checkout")
    parser.add_argument("--output", required=True, type=Path, help="model file to write")
    args = parser.parse_args()

    sys.path.insert(0, str(args.source / "gguf-py"))
    import numpy as np
    import gguf

    vocab = gguf.GGUFReader(args.source / VOCAB_FILE)
    tokens = vocab.fields["tokenizer.ggml.tokens"].contents()
    n_vocab = len(tokens)

    # Write next to the target and rename, so that a parallel reader never sees
    # half a file and an interrupted run leaves no model behind.
    args.output.parent.mkdir(parents=True, exist_ok=True)
    partial = args.output.with_name(f".{args.output.name}.{os.getpid()}.part")
    writer = gguf.GGUFWriter(partial, "llama")
    writer.add_name("ossilan-tiny")
    writer.add_context_length(CONTEXT)
    writer.add_embedding_length(EMBED)
    writer.add_block_count(LAYERS)
    writer.add_feed_forward_length(FFN)
    writer.add_head_count(HEADS)
    writer.add_head_count_kv(HEADS)
    writer.add_rope_dimension_count(EMBED // HEADS)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_vocab_size(n_vocab)
    writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)

    for name, field in vocab.fields.items():
        if not name.startswith("tokenizer."):
            continue
        main_type = field.types[0]
        sub_type = field.types[-1] if main_type == gguf.GGUFValueType.ARRAY else None
        writer.add_key_value(name, field.contents(), main_type, sub_type)

    rng = np.random.default_rng(SEED)

    def matrix(rows: int, cols: int) -> "np.ndarray":
        # numpy shape (rows, cols) is GGUF ne = (cols, rows): cols is the input width.
        return (rng.standard_normal((rows, cols), dtype=np.float32) / np.sqrt(cols)).astype(np.float16)

    ones = np.ones(EMBED, dtype=np.float32)
    # No output.weight: the server ties the output projection to the embeddings.
    writer.add_tensor("token_embd.weight", matrix(n_vocab, EMBED))
    writer.add_tensor("output_norm.weight", ones)
    for layer in range(LAYERS):
        prefix = f"blk.{layer}"
        writer.add_tensor(f"{prefix}.attn_norm.weight", ones)
        writer.add_tensor(f"{prefix}.attn_q.weight", matrix(EMBED, EMBED))
        writer.add_tensor(f"{prefix}.attn_k.weight", matrix(EMBED, EMBED))
        writer.add_tensor(f"{prefix}.attn_v.weight", matrix(EMBED, EMBED))
        writer.add_tensor(f"{prefix}.attn_output.weight", matrix(EMBED, EMBED))
        writer.add_tensor(f"{prefix}.ffn_norm.weight", ones)
        writer.add_tensor(f"{prefix}.ffn_gate.weight", matrix(FFN, EMBED))
        writer.add_tensor(f"{prefix}.ffn_up.weight", matrix(FFN, EMBED))
        writer.add_tensor(f"{prefix}.ffn_down.weight", matrix(EMBED, FFN))

    try:
        writer.write_header_to_file()
        writer.write_kv_data_to_file()
        writer.write_tensors_to_file()
        writer.close()
        os.replace(partial, args.output)
    finally:
        partial.unlink(missing_ok=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
