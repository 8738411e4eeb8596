// Running-sum convolver: pulses grouped by width, one recursive moving sum per group.
#include "wash/dvn_rrs.h"

#include <cstdint>
#include <cstdlib>

extern "C" {

int cmp_int(const void* a, const void* b) {
  const int32_t x = *static_cast<const int32_t*>(a);
  const int32_t y = *static_cast<const int32_t*>(b);
  return x > y ? 1 : (x < y ? -1 : 0);
}

void dvn_rrs_free(dvn_rrs* rrs) {
  if (rrs == nullptr) return;
  if (rrs->groups != nullptr) {
    for (int32_t k = 0; k < rrs->count; ++k) {
      std::free(rrs->groups[k].members);
      std::free(rrs->groups[k].ring);
    }
    std::free(rrs->groups);
  }
  rrs->count = 0;
  rrs->groups = nullptr;
}

int32_t dvn_rrs_init(dvn_rrs* rrs, const dvn_seq* seq) {
  if (rrs == nullptr) return -1;
  *rrs = dvn_rrs{};
  if (seq == nullptr || seq->count <= 0 || seq->widths == nullptr) return -1;

  int32_t widest = 0;
  for (int32_t i = 0; i < seq->count; ++i) {
    // A pulse narrower than one sample has no ring to run; such a record is not a
    // generated sequence and is refused rather than indexed out of bounds.
    if (seq->widths[i] < 1) return -1;
    if (seq->widths[i] > widest) widest = seq->widths[i];
  }
  if (widest == 0) return -1;

  // One table of widest + 1 entries: first a flag per occurring width, then the group
  // index of each width.
  int32_t* group_of = static_cast<int32_t*>(std::calloc(size_t(widest) + 1, sizeof(int32_t)));
  if (group_of == nullptr) return -1;
  for (int32_t i = 0; i < seq->count; ++i) group_of[seq->widths[i]] = 1;
  int32_t n_groups = 0;
  for (int32_t w = 1; w <= widest; ++w)
    if (group_of[w]) group_of[w] = n_groups++;

  dvn_rrs_group* groups = static_cast<dvn_rrs_group*>(std::calloc(size_t(n_groups), sizeof(dvn_rrs_group)));
  if (groups == nullptr) {
    std::free(group_of);
    return -1;
  }
  // The flags were overwritten by group indices, so walk the widths again by pulse.
  for (int32_t i = 0; i < seq->count; ++i) {
    dvn_rrs_group& g = groups[group_of[seq->widths[i]]];
    g.width = seq->widths[i];
    ++g.count;
  }
  bool ok = true;
  for (int32_t k = 0; k < n_groups && ok; ++k) {
    groups[k].members = static_cast<int32_t*>(std::malloc(size_t(groups[k].count) * sizeof(int32_t)));
    groups[k].ring = static_cast<float*>(std::calloc(size_t(groups[k].width), sizeof(float)));
    ok = groups[k].members != nullptr && groups[k].ring != nullptr;
  }
  if (!ok) {
    dvn_rrs failed{n_groups, groups};
    dvn_rrs_free(&failed);
    std::free(group_of);
    return -1;
  }

  // Counts become fill levels while the members are appended, then counts again.
  for (int32_t k = 0; k < n_groups; ++k) groups[k].count = 0;
  for (int32_t i = 0; i < seq->count; ++i) {
    dvn_rrs_group& g = groups[group_of[seq->widths[i]]];
    g.members[g.count++] = i;
  }
  for (int32_t k = 0; k < n_groups; ++k)
    std::qsort(groups[k].members, size_t(groups[k].count), sizeof(int32_t), cmp_int);

  std::free(group_of);
  rrs->count = n_groups;
  rrs->groups = groups;
  return 0;
}

float dvn_rrs_tick(const dvn_seq* seq, dvn_rrs* rrs, const float* history, int32_t mask,
                   int32_t pos) {
  if (seq == nullptr || rrs == nullptr || rrs->groups == nullptr) return 0.0f;
  const int32_t* positions = seq->positions;
  const int32_t* signs = seq->signs;
  const float* gains = seq->gains;
  const uint32_t m = uint32_t(mask);
  const uint32_t at = uint32_t(pos);

  float total = 0.0f;
  for (int32_t k = 0; k < rrs->count; ++k) {
    dvn_rrs_group& g = rrs->groups[k];
    float u = 0.0f;
    for (int32_t n = 0; n < g.count; ++n) {
      const int32_t j = g.members[n];
      u = u + (float(signs[j]) * gains[j]) * history[(at - uint32_t(positions[j])) & m];
    }
    g.sum = (u - g.ring[g.ring_pos]) + g.sum;
    g.ring[g.ring_pos] = u;
    if (++g.ring_pos == g.width) g.ring_pos = 0;
    total = total + g.sum;
  }
  return total;
}

}  // extern "C"
