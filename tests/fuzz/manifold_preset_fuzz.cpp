// libFuzzer target for the ".mfld" reader. The input is handed over in a block of its
// exact size, so AddressSanitizer stops any read past it. Whatever parses must keep the
// record's promises and must make the engine ring with finite output.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "manifold/manifold.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tg_mfld_preset p;
  if (tg_mfld_preset_parse(&p, data, size) != 0) return 0;

  require(p.domain_kind <= 6);
  require(p.n_modes == 32 || p.n_modes == 64 || p.n_modes == 96 || p.n_modes == 128);
  for (uint32_t k = p.n_modes; k < TG_MFLD_MAX_MODES; ++k) {
    require(p.eigen[k] == 0.0f && p.b_proj[k] == 0.0f && p.c_proj_l[k] == 0.0f &&
            p.c_proj_r[k] == 0.0f);
  }

  static tg_manifold* engine = [] {
    tg_manifold* e = tg_manifold_create(48000, 64);
    const tg_manifold_params loud = {30.0f, 20000.0f, 1.5f, 4.0f, 1.0f, 1.0f, 1.0f, 1.0f, 24.0f};
    require(e && tg_manifold_set(e, &loud) == 0);
    return e;
  }();
  require(tg_manifold_load_preset_buf(engine, data, size) == 0);
  require(tg_manifold_n_modes(engine) == p.n_modes);
  require(std::strlen(tg_manifold_preset_name(engine)) <= 32);

  std::vector<float> in(64, 0.0f), out_l(64), out_r(64);
  in[0] = 1e30f;
  in[1] = -1e30f;
  for (int block = 0; block < 4; ++block) {
    require(tg_manifold_process(engine, in.data(), in.data(), out_l.data(), out_r.data(), 64) == 0);
    for (int i = 0; i < 64; ++i) require(std::isfinite(out_l[i]) && std::isfinite(out_r[i]));
    in.assign(64, 1.0f);
  }
  return 0;
}
