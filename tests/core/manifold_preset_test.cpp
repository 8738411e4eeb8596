// The ".mfld" reader: what it accepts, what it refuses, and that it never reads past
// the image it was given (each image sits in a heap block of exactly its size, so the
// sanitizer build catches an over-read).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "manifold/manifold.h"
#include "tests/core/manifold_image.h"

namespace {

using tg::test::floats_payload;
using tg::test::mfld_image;

// Returns the parser's own result, 0 or -1, and leaves the record to the caller for inspection.
int parse(const std::vector<uint8_t>& bytes, tg_mfld_preset* p) {
  // An exact-size copy, so that reading one byte too far is a heap overflow.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
  // An empty image still gets a one-byte block, so the parser sees a valid pointer with size 0 and
  // the refusal is about the length, not a null pointer.
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  return tg_mfld_preset_parse(p, exact.get(), bytes.size());
}

int parse(const std::vector<uint8_t>& bytes) {
  tg_mfld_preset p;
  return parse(bytes, &p);
}

// A known pattern in every byte shows afterwards which parts of the record the parser wrote.
tg_mfld_preset filled(uint8_t byte) {
  tg_mfld_preset p;
  std::memset(&p, byte, sizeof p);
  return p;
}

// Compares bytes, not float values, so even a change from 0.0f to -0.0f counts as a difference.
bool same(const tg_mfld_preset& a, const tg_mfld_preset& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Five 4-byte words put the name at 20, and its 32 bytes put the first array at 52. Each array
// holds 128 floats, 512 bytes, so c_proj_r starts at 1588 and the record ends at 2100.
TEST(MfldPreset, RecordLayout) {
  EXPECT_EQ(sizeof(tg_mfld_preset), 52u + 4u * 4u * 128u);
  EXPECT_EQ(offsetof(tg_mfld_preset, name), 20u);
  EXPECT_EQ(offsetof(tg_mfld_preset, eigen), 52u);
  EXPECT_EQ(offsetof(tg_mfld_preset, c_proj_r), 52u + 3u * 512u);
}

TEST(MfldPreset, ValidImageFillsEveryField) {
  const auto m = tg::test::simple_modes(64);
  const auto bytes = tg::test::preset_image(m, "Hall of Mirrors", 3).bytes();
  // The fill is not zero, so the zeros expected past mode 64 can only come from the parser.
  tg_mfld_preset p = filled(0xAB);
  ASSERT_EQ(parse(bytes, &p), 0);
  EXPECT_EQ(p.domain_kind, 3u);
  EXPECT_EQ(p.n_modes, 64u);
  EXPECT_EQ(p.domain_words[0], 11u);
  EXPECT_EQ(p.domain_words[1], 22u);
  EXPECT_EQ(p.domain_words[2], 33u);
  EXPECT_STREQ(p.name, "Hall of Mirrors");
  for (int k = 0; k < 64; ++k) {
    // Exact comparison is right here: the floats travel as bit patterns and are never recomputed.
    EXPECT_EQ(p.eigen[k], m.eigen[k]);
    EXPECT_EQ(p.b_proj[k], m.b[k]);
    EXPECT_EQ(p.c_proj_l[k], m.l[k]);
    EXPECT_EQ(p.c_proj_r[k], m.r[k]);
  }
  for (int k = 64; k < 128; ++k) {
    EXPECT_EQ(p.eigen[k], 0.0f);
    EXPECT_EQ(p.b_proj[k], 0.0f);
    EXPECT_EQ(p.c_proj_l[k], 0.0f);
    EXPECT_EQ(p.c_proj_r[k], 0.0f);
  }
}

TEST(MfldPreset, EveryModeCountAndKindIsAccepted) {
  for (uint32_t n : {32u, 64u, 96u, 128u}) {
    for (uint32_t kind = 0; kind <= 6; ++kind) {
      auto img = tg::test::preset_image(tg::test::simple_modes(n), "x", kind);
      tg_mfld_preset p;
      EXPECT_EQ(parse(img.bytes(), &p), 0) << n << " modes, kind " << kind;
      EXPECT_EQ(p.n_modes, n);
    }
  }
}

// Failures found before the record is touched leave it exactly as it was.
TEST(MfldPreset, EarlyRefusalsLeaveTheRecordUntouched) {
  const auto good = tg::test::preset_image().bytes();
  struct refusal {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
  };
  // Each entry spoils a fresh copy of the good image, so exactly one thing is wrong at a time.
  const refusal cases[] = {
      {"15 bytes", [](auto& b) { b.resize(15); }},
      {"magic M", [](auto& b) { b[0] = 'N'; }},
      {"magic F", [](auto& b) { b[1] = 'f'; }},
      {"magic L", [](auto& b) { b[2] = 'X'; }},
      {"magic D", [](auto& b) { b[3] = 'E'; }},
      {"version 2", [](auto& b) { b[4] = 2; }},
      {"version 0", [](auto& b) { b[4] = 0; }},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    c.spoil(bytes);
    tg_mfld_preset p = filled(0x5A);
    const tg_mfld_preset before = p;
    EXPECT_EQ(parse(bytes, &p), -1) << c.what;
    EXPECT_TRUE(same(p, before)) << c.what;
  }
  tg_mfld_preset p;
  // A null image is refused despite its claimed 100 bytes, and a null record despite a good image.
  EXPECT_EQ(tg_mfld_preset_parse(&p, nullptr, 100), -1);
  EXPECT_EQ(tg_mfld_preset_parse(nullptr, good.data(), good.size()), -1);
}

TEST(MfldPreset, ReservedHeaderBytesAreNotExamined) {
  auto img = tg::test::preset_image();
  img.reserved[0] = 0xFF, img.reserved[1] = 0xFF, img.reserved[2] = 0xFF;
  auto bytes = img.bytes();
  bytes[12] = 0x7F;  // the second reserved word
  EXPECT_EQ(parse(bytes), 0);
}

// Unlike the early refusals, this one comes after the record has been cleared: the result is -1,
// yet the 0x5A fill is gone.
TEST(MfldPreset, ChunkCountZeroZeroesTheRecord) {
  auto img = tg::test::preset_image();
  img.chunk_count = 0;
  tg_mfld_preset p = filled(0x5A);
  EXPECT_EQ(parse(img.bytes(), &p), -1);
  EXPECT_TRUE(same(p, filled(0)));
}

TEST(MfldPreset, HeaderWithoutRoomForAChunkIsRefused) {
  auto bytes = tg::test::preset_image().bytes();
  // The 16-byte header and one 8-byte chunk header need 24 bytes, so 16 to 23 can never hold a
  // chunk.
  for (size_t n = 16; n < 24; ++n) {
    EXPECT_EQ(parse(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(n))), -1) << n;
  }
}

// Structural cases: each builds a variant of a valid image and says whether it parses.
TEST(MfldPreset, ChunkStructure) {
  struct variant {
    const char* what;
    std::function<void(mfld_image&)> edit;
    int expected;
  };
  // Seven bytes are one short of a chunk header, so a sixth chunk counted in the header cannot
  // even begin there.
  const std::vector<uint8_t> junk = {1, 2, 3, 4, 5, 6, 7};
  // The edits start from 32 modes, where each array payload is 128 bytes. Hence 132 and 124 are
  // one float too many or too few, and a declared 129 in the last chunk reaches one byte past the
  // end. DOMN needs at least 52 bytes, but a longer one is accepted.
  const variant cases[] = {
      {"as built", [](mfld_image&) {}, 0},
      {"count 6 with five chunks", [](mfld_image& i) { i.chunk_count = 6; }, -1},
      {"count 6, five chunks, 7 trailing bytes",
       [&](mfld_image& i) { i.chunk_count = 6, i.trailing = junk; }, -1},
      {"count 5 with trailing bytes", [&](mfld_image& i) { i.trailing = junk; }, 0},
      {"count 4: CPRR not read", [](mfld_image& i) { i.chunk_count = 4; }, -1},
      {"EIGN before DOMN", [](mfld_image& i) { std::swap(i.chunks[0], i.chunks[1]); }, -1},
      {"CPRR before DOMN although DOMN follows",
       [](mfld_image& i) { std::rotate(i.chunks.begin(), i.chunks.begin() + 4, i.chunks.end()); },
       -1},
      {"arrays in another order",
       [](mfld_image& i) { std::reverse(i.chunks.begin() + 1, i.chunks.end()); }, 0},
      {"mode count 48",
       [](mfld_image& i) { i.chunks[0].payload = tg::test::domn_payload(0, 48, "x"); }, -1},
      {"mode count 0",
       [](mfld_image& i) { i.chunks[0].payload = tg::test::domn_payload(0, 0, "x"); }, -1},
      {"domain kind 7",
       [](mfld_image& i) { i.chunks[0].payload = tg::test::domn_payload(7, 32, "x"); }, -1},
      {"DOMN of 51 bytes", [](mfld_image& i) { i.chunks[0].payload.resize(51); }, -1},
      {"DOMN of 60 bytes", [](mfld_image& i) { i.chunks[0].payload.resize(60, 0xEE); }, 0},
      {"EIGN 4 bytes long", [](mfld_image& i) { i.find("EIGN")->payload.resize(132); }, -1},
      {"EIGN 4 bytes short", [](mfld_image& i) { i.find("EIGN")->payload.resize(124); }, -1},
      {"BPRJ empty", [](mfld_image& i) { i.find("BPRJ")->payload.clear(); }, -1},
      {"no CPRR", [](mfld_image& i) { i.chunks.pop_back(); }, -1},
      {"no DOMN", [](mfld_image& i) { i.chunks.erase(i.chunks.begin()); }, -1},
      {"unknown chunk first",
       [&](mfld_image& i) { i.chunks.insert(i.chunks.begin(), {"NOTE", junk}); }, 0},
      {"unknown chunks between",
       [&](mfld_image& i) {
         i.chunks.insert(i.chunks.begin() + 2, {"meta", {}});
         // Position 4 already counts the chunk inserted just before, so this one lands between
         // BPRJ and CPRL.
         i.chunks.insert(i.chunks.begin() + 4, {"DOMn", junk});
       },
       0},
      {"lower-case tag is not the known chunk",
       [](mfld_image& i) { i.find("CPRR")->tag = "cprr"; }, -1},
      {"length runs past the end", [](mfld_image& i) { i.chunks.back().declared_len = 129; }, -1},
      {"length 0xFFFFFFFF", [](mfld_image& i) { i.chunks[2].declared_len = 0xFFFFFFFFll; }, -1},
      {"unknown chunk swallowing the rest",
       [&](mfld_image& i) {
         i.chunks.insert(i.chunks.begin() + 1, {"SKIP", junk});
         // The SKIP payload starts at offset 84. Adding 0xFFFFFFF0 in 32 bits would wrap to 68,
         // back inside the image, so a bounds check done that way would pass.
         i.chunks[1].declared_len = 0xFFFFFFF0ll;
       },
       -1},
      {"second CPRR: the later one counts", [](mfld_image& i) {
         i.chunks.push_back({"CPRR", floats_payload(std::vector<float>(32, 7.0f))});
       }, 0},
  };
  for (const auto& c : cases) {
    auto img = tg::test::preset_image();
    c.edit(img);
    EXPECT_EQ(parse(img.bytes()), c.expected) << c.what;
  }
}

// The structural table shows only that a repeated chunk is accepted; here the values prove which
// one wins. The first CPRR held -1.0 at mode 0 and about -0.1 at mode 31, so 7.0 at both ends must
// come from the second.
TEST(MfldPreset, LaterChunksReplaceEarlierOnes) {
  auto img = tg::test::preset_image(32);
  img.chunks.push_back({"CPRR", floats_payload(std::vector<float>(32, 7.0f))});
  tg_mfld_preset p;
  ASSERT_EQ(parse(img.bytes(), &p), 0);
  EXPECT_EQ(p.c_proj_r[0], 7.0f);
  EXPECT_EQ(p.c_proj_r[31], 7.0f);
}

// A second DOMN with a smaller count: the arrays that follow are checked against it,
// and nothing of the earlier, longer arrays is left past the new count.
TEST(MfldPreset, LaterDomnSetsTheCountAndClearsPastIt) {
  auto img = tg::test::preset_image(64);
  auto small = tg::test::preset_image(32);
  img.chunks.push_back(small.chunks[0]);  // DOMN, 32 modes
  tg_mfld_preset p;
  // The 64-value arrays were checked against the count in force when they were read, so the later,
  // smaller count does not make them wrong.
  ASSERT_EQ(parse(img.bytes(), &p), 0);
  EXPECT_EQ(p.n_modes, 32u);
  // Mode 32 held about 12.84 from the first EIGN, so a zero here shows that the tail was cleared.
  for (int k = 32; k < 128; ++k) ASSERT_EQ(p.eigen[k], 0.0f) << k;

  img.chunks.push_back({"EIGN", floats_payload(std::vector<float>(64, 1.0f))});
  EXPECT_EQ(parse(img.bytes()), -1);  // 64 values against the new count of 32
}

TEST(MfldPreset, EveryTruncationIsRefused) {
  for (uint32_t n : {32u, 128u}) {
    auto img = tg::test::preset_image(n);
    // Three payload bytes leave all later chunks at unaligned offsets, so the cuts also cover
    // unaligned headers and floats.
    img.chunks.insert(img.chunks.begin() + 3, {"XTRA", {9, 9, 9}});
    const auto bytes = img.bytes();
    // The whole image has to parse first, or the refusals below would say nothing about the
    // missing bytes.
    ASSERT_EQ(parse(bytes), 0);
    for (size_t len = 0; len < bytes.size(); ++len) {
      ASSERT_EQ(parse(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(len))), -1)
          << n << " modes cut to " << len;
    }
  }
}

// Any byte of the header or of a chunk header that carries meaning, changed alone,
// makes the image invalid.
TEST(MfldPreset, EverySingleFieldCorruptionIsRefused) {
  // Kind 6 is the highest accepted, so each flip leaves the range: 7, 38 and 134. From kind 0, a
  // flip of 0x01 would give the valid kind 1. The mode count 32 likewise becomes 33, 0 or 160.
  auto img = tg::test::preset_image(tg::test::simple_modes(32), "x", 6);
  const auto good = img.bytes();
  std::vector<size_t> fields = {0, 1, 2, 3, 4, 8};  // magic, version, chunk count
  size_t at = 16;
  for (const auto& c : img.chunks) {
    // A changed letter turns a required chunk into an unknown one, which is skipped, and the image
    // then fails for lack of it. The 0x20 flip only changes the letter's case.
    for (size_t i = 0; i < 4; ++i) fields.push_back(at + i);  // tag letters
    // Only the low byte of the length is changed. An array's 128 becomes 129, 160 or 0, none of
    // which fits 32 modes.
    fields.push_back(at + 4);                                 // payload length
    // Steps over the 8-byte chunk header and its payload: DOMN is at 16, EIGN at 76, BPRJ at 212.
    at += 8 + c.payload.size();
  }
  fields.push_back(16 + 8 + 0);  // domain kind
  fields.push_back(16 + 8 + 4);  // mode count
  for (size_t f : fields) {
    for (uint8_t x : {uint8_t(0x01), uint8_t(0x20), uint8_t(0x80)}) {
      auto bytes = good;
      bytes[f] ^= x;
      if (f == 8 && x == 0x01) continue;  // count 4 is the "no CPRR" case; count 5 ^ 1 = 4
      EXPECT_EQ(parse(bytes), -1) << "byte " << f << " ^ " << int(x);
    }
  }
}

// The directory name holds the process id and the test name, so tests running in parallel do not
// share files. It is created before each test and removed with its contents afterwards.
class MfldFile : public ::testing::Test {
 protected:
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                               ("tg_mfld_" + std::to_string(::getpid()) + "_" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the full path as a temporary string; a c_str() taken from it within a call's arguments
  // stays valid until that call has returned.
  std::string write(const char* name, const std::vector<uint8_t>& bytes) {
    const auto path = (dir_ / name).string();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
  }
};

TEST_F(MfldFile, SizeLimits) {
  auto img = tg::test::preset_image(128);
  auto bytes = img.bytes();
  // The image is 2156 bytes, so 63380 bytes of filler bring it to 65536. The filler lies after the
  // five counted chunks and is not parsed.
  img.trailing.assign(65536 - bytes.size(), 0xCC);
  auto exact = img.bytes();
  ASSERT_EQ(exact.size(), 65536u);
  auto over = exact;
  // One byte more, 65537, is the smallest size over the limit; the limit itself is still accepted.
  over.push_back(0);
  tg_mfld_preset p;
  EXPECT_EQ(tg_mfld_preset_load_file(&p, write("ok.mfld", bytes).c_str()), 0);
  EXPECT_EQ(tg_mfld_preset_load_file(&p, write("exact.mfld", exact).c_str()), 0);
  EXPECT_EQ(p.n_modes, 128u);
  EXPECT_EQ(tg_mfld_preset_load_file(&p, write("over.mfld", over).c_str()), -1);
  // The remaining calls all expect -1 rather than a crash: an empty file, a path that does not
  // exist, a directory, and a null path or record.
  EXPECT_EQ(tg_mfld_preset_load_file(&p, write("empty.mfld", {}).c_str()), -1);
  EXPECT_EQ(tg_mfld_preset_load_file(&p, (dir_ / "missing.mfld").c_str()), -1);
  EXPECT_EQ(tg_mfld_preset_load_file(&p, dir_.c_str()), -1);  // a directory
  EXPECT_EQ(tg_mfld_preset_load_file(&p, nullptr), -1);
  EXPECT_EQ(tg_mfld_preset_load_file(nullptr, write("ok2.mfld", bytes).c_str()), -1);
}

}  // namespace
