// AES-128-CBC with PKCS#7 padding under the built-in key and IV (aes_key.h).
// Every call starts from the built-in IV and keeps no state, so the routines
// may run on several threads at once.
#pragma once

// Encrypts `length` plain bytes. `input` must have room for length + 16 bytes
// (the padding is written into it), `output` for length + 16 bytes. Returns the
// encrypted length (the next multiple of 16 above length) or -1.
int aes_128_cbc_enc(unsigned char* output, unsigned char* input, int length);

// Decrypts `length` bytes (a multiple of 16, at least 16) into `output` and
// strips the padding. Returns the plain length or -1.
int aes_128_cbc_dec(unsigned char* output, const unsigned char* input, int length);
