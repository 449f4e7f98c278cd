// The stand-in's `download` scenario line: the bytes that the next read-back
// delivers in place of a device result, as the stream holds them (floats in
// single precision, doubles otherwise).
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace ref {

template <class T>
std::string hex_bytes(const std::vector<double>& values) {
  std::string out;
  for (const double value : values) {
    const T element = static_cast<T>(value);
    unsigned char bytes[sizeof element];
    std::memcpy(bytes, &element, sizeof element);
    for (const unsigned char b : bytes) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      out += two;
    }
  }
  return out;
}

inline std::string scripted_download(const std::vector<double>& values, bool fp32) {
  return "download " + (fp32 ? hex_bytes<float>(values) : hex_bytes<double>(values)) + "\n";
}

}  // namespace ref
