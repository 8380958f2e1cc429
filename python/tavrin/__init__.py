"""tavrin: native spectral transforms (tavrin._cpu) and audio I/O (tavrin._audio)."""
