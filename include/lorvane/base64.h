// Base64 (RFC 4648 alphabet, '=' padding). Global free functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/**
 * Encodes n bytes into out. *size is set to the needed length; returns null,
 * writing nothing, when out is null or the buffer is too small. No NUL is written.
 */
char* base64_encode(const uint8_t* data, size_t n, char* out, size_t* size);

/**
 * Decodes n characters into out. Returns null when n is not a positive
 * multiple of 4 (leaving *size alone), or when out is null or too small
 * (*size then holds the decoded length).
 */
uint8_t* base64_decode(const char* text, size_t n, uint8_t* out, size_t* size);

std::string base64_encode(std::vector<uint8_t>::const_iterator begin,
                          std::vector<uint8_t>::const_iterator end);
std::string base64_encode(const std::vector<uint8_t>& data);

/** Decoded bytes; empty for text whose length is not a positive multiple of 4. */
std::vector<uint8_t> base64_decode(const std::string& text);
