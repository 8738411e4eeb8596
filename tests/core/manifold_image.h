// Builds ".mfld" file images for the tests: a list of chunks that a test can reorder,
// drop, resize or corrupt before serialising.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tg::test {

// One chunk as bytes() writes it: four tag bytes, a 32-bit length, then the payload. Setting
// declared_len alters only the length word; the payload still goes out in full, so the two can
// disagree.
struct mfld_chunk {
  std::string tag;
  std::vector<uint8_t> payload;
  int64_t declared_len = -1;  // when >= 0, written instead of the payload's length
};

// Least significant byte first whatever the host's order: 0x01020304 is appended as 04 03 02 01.
inline void put_u32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

inline void put_f32(std::vector<uint8_t>& b, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  put_u32(b, v);
}

inline std::vector<uint8_t> floats_payload(const std::vector<float>& v) {
  std::vector<uint8_t> b;
  for (float f : v) put_f32(b, f);
  return b;
}

// Always 52 bytes: five 4-byte words and a 32-byte name field. Neither kind nor n_modes is
// checked, so a test can ask for a count such as 48 that the reader refuses.
inline std::vector<uint8_t> domn_payload(uint32_t kind, uint32_t n_modes, const std::string& name,
                                         uint32_t w0 = 11, uint32_t w1 = 22, uint32_t w2 = 33) {
  std::vector<uint8_t> b;
  put_u32(b, kind);
  put_u32(b, n_modes);
  put_u32(b, w0);
  put_u32(b, w1);
  put_u32(b, w2);
  // A short name is padded with zeros; one of 32 or more characters is cut to 32 bytes and has no
  // terminator.
  for (size_t i = 0; i < 32; ++i) b.push_back(i < name.size() ? uint8_t(name[i]) : 0);
  return b;
}

struct mfld_image {
  uint8_t version = 1;
  uint8_t reserved[3] = {0, 0, 0};
  int64_t chunk_count = -1;  // when < 0, the number of chunks
  std::vector<mfld_chunk> chunks;
  std::vector<uint8_t> trailing;

  // The header takes 16 bytes, so the first chunk starts at offset 16. Nothing is padded or
  // aligned: a 7-byte payload puts the next tag at an odd offset.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b = {'M', 'F', 'L', 'D', version, reserved[0], reserved[1], reserved[2]};
    put_u32(b, uint32_t(chunk_count >= 0 ? chunk_count : int64_t(chunks.size())));
    put_u32(b, 0);
    for (const mfld_chunk& c : chunks) {
      // Short tags are filled up with spaces, long ones cut to four bytes.
      for (int i = 0; i < 4; ++i) b.push_back(uint8_t(i < int(c.tag.size()) ? c.tag[i] : ' '));
      put_u32(b, uint32_t(c.declared_len >= 0 ? c.declared_len : int64_t(c.payload.size())));
      b.insert(b.end(), c.payload.begin(), c.payload.end());
    }
    b.insert(b.end(), trailing.begin(), trailing.end());
    return b;
  }

  // Returns the first match, or null. The pointer goes into chunks, so inserting or erasing a
  // chunk can invalidate it.
  mfld_chunk* find(const std::string& tag) {
    for (mfld_chunk& c : chunks)
      if (c.tag == tag) return &c;
    return nullptr;
  }
};

// Mode data for tests: eigen, input and two output projections.
struct mode_data {
  std::vector<float> eigen, b, l, r;
};

// The projections repeat with periods 3, 5 and 7, so arrays stored in each other's place show up.
// For k = 4 the values are about 2.48, -0.25, 2.0 and 0.2.
inline mode_data simple_modes(uint32_t n) {
  mode_data m;
  for (uint32_t k = 0; k < n; ++k) {
    m.eigen.push_back(1.0f + 0.37f * float(k));
    m.b.push_back(k % 3 == 0 ? 0.5f : -0.25f);
    m.l.push_back(float(k % 5) - 2.0f);
    m.r.push_back(float(k % 7) * 0.3f - 1.0f);
  }
  return m;
}

// DOMN comes first because the reader needs its mode count before any array. Tests also index
// chunks by this order, with DOMN at 0 and CPRR last.
inline mfld_image preset_image(const mode_data& m, const std::string& name = "Test Room",
                               uint32_t kind = 0) {
  mfld_image img;
  img.chunks.push_back({"DOMN", domn_payload(kind, uint32_t(m.eigen.size()), name)});
  img.chunks.push_back({"EIGN", floats_payload(m.eigen)});
  img.chunks.push_back({"BPRJ", floats_payload(m.b)});
  img.chunks.push_back({"CPRL", floats_payload(m.l)});
  img.chunks.push_back({"CPRR", floats_payload(m.r)});
  return img;
}

inline mfld_image preset_image(uint32_t n = 32, const std::string& name = "Test Room") {
  return preset_image(simple_modes(n), name);
}

}  // namespace tg::test
