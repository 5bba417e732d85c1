/* Do the golden vectors pin down how the node update's three-term sum is
   done?  Replays the binary32 cases with the independent model
   (tests/reference.h), once with each way of doing the sum in the table
   below.  The right ones must give every case bit for bit; each wrong one
   must miss at least one case, in its output or its final record.  The
   builds that are checked through the golden vectors only (Windows, arm64,
   double precision) would otherwise pass with a reordered sum.

     sum_orders CASE.txt...

   Prints one line per way of doing the sum and finally
   "sum orders: N passed, M failed"; exit code 0 only if all passed. */

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "golden.h"
#include "reference.h"
#include "sum_ways.h"

namespace
{

using std::uint32_t;

/* Does the model with this sum give the case's output and final record? */
bool gives(const golden::Case &c, ref::NodeSum sum)
{
    ref::Waveguide w;
    if (c.has_start)
    {
        t_bryl_model m;
        std::memcpy(&m, c.start.data(), sizeof m);
        w = ref::Waveguide::from_record(m);
    }
    for (std::size_t i = 0; i < c.in.size(); i++)
        if (!golden::same32(ref::bits(w.next(ref::from_bits((uint32_t)c.in[i]), sum)), c.out[i]))
            return false;
    t_bryl_model end;
    w.to_record(&end);
    uint32_t words[golden::RECORD_FIELDS];
    std::memcpy(words, &end, sizeof words);
    for (int i = 0; i < golden::RECORD_FIELDS; i++)
        if (!golden::same32(words[i], c.end[i]))
            return false;
    return true;
}

} // namespace

static_assert(sizeof(t_bryl_model) == 4 * golden::RECORD_FIELDS, "the record is the golden files' 413 words");

int main(int argc, char **argv)
{
    std::vector<golden::Case> cases;
    for (int i = 1; i < argc; i++)
    {
        golden::Case c;
        std::string error;
        if (!golden::read_case(argv[i], &c, &error))
        {
            std::printf("FAIL  %s\nsum orders: 0 passed, 1 failed\n", error.c_str());
            return 1;
        }
        if (c.width == 32) /* the cases every build runs */
            cases.push_back(c);
    }
    int passed = 0, failed = 0;
    for (const sum_ways::Way &way : sum_ways::ways)
    {
        std::string missed;
        for (const golden::Case &c : cases)
            if (!gives(c, way.sum))
                missed += (missed.empty() ? "" : " ") + c.name;
        const bool ok = way.right ? missed.empty() : !missed.empty();
        ok ? passed++ : failed++;
        std::printf("%s  %s: %s\n", ok ? "ok  " : "FAIL", way.name,
                    missed.empty() ? "gives every case" : ("misses " + missed).c_str());
    }
    std::printf("sum orders: %d passed, %d failed (%zu binary32 cases)\n", passed, failed, cases.size());
    return failed == 0 && !cases.empty() ? 0 : 1;
}
