// toc_match, the closeness test of two tables of contents.
#include <cstdint>
#include <cstdlib>

#include "core/settings.h"
#include "db/toc.h"

namespace {

// 64-bit arithmetic throughout: offsets and lengths come from clients and
// from files and may be anything their types hold.
template <typename Q>
bool toc_match_impl(const Q* q, const std::int32_t* c, long q_length, long c_length, int n) {
    if (n < 1) return false;
    const long long factor = cfg().fuzzy_factor;
    const long long div = cfg().fuzzy_div < 1 ? 1 : cfg().fuzzy_div;
    long long total = 0;
    long long q_prev = 0, c_prev = 0;
    for (int i = 0; i < n; i++) {
        long long dq = static_cast<long long>(q[i]) - q_prev;
        long long dc = static_cast<long long>(c[i]) - c_prev;
        long long diff = std::llabs(dq - dc);
        total += diff;
        if (diff > factor) return false;
        q_prev = q[i];
        c_prev = c[i];
    }
    long long dq = static_cast<long long>(q_length) * 75 - q_prev;
    long long dc = static_cast<long long>(c_length) * 75 - c_prev;
    long long diff = std::llabs(dq - dc);
    if (diff > factor) return false;
    total += diff;
    return total / (n + 1) <= factor / div;
}

}  // namespace

bool toc_match(const long* q_offsets, const std::int32_t* c_offsets, long q_length,
               long c_length, int n) {
    return toc_match_impl(q_offsets, c_offsets, q_length, c_length, n);
}

bool toc_match(const std::int32_t* q_offsets, const std::int32_t* c_offsets, long q_length,
               long c_length, int n) {
    return toc_match_impl(q_offsets, c_offsets, q_length, c_length, n);
}
