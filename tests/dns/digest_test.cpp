#include "dns/digest.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zonewarden::dns {
namespace {

TEST(Digest, KnownVector) {
  EXPECT_EQ(confirmDigest({"abc"}), "dc1114cd074914bd872cc1f9a23ec910ea2203bc79779ab2e17da25782a624fc");
}

TEST(Digest, EveryPartIsTerminated) {
  // Moving a byte across a part boundary, or adding an empty part, changes
  // the digest: the parts cannot run into each other.
  const std::string d = confirmDigest({"ab", "c"});
  EXPECT_NE(d, confirmDigest({"a", "bc"}));
  EXPECT_NE(d, confirmDigest({"abc"}));
  EXPECT_NE(d, confirmDigest({"ab", "c", ""}));
  EXPECT_NE(confirmDigest({}), confirmDigest({""}));
  const std::vector<std::string_view> parts{"ab", "c"};
  EXPECT_EQ(confirmDigest(parts), d);
  EXPECT_EQ(d.size(), 64u);
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Digest, PlanWords) {
  EXPECT_EQ(planWord(std::optional<bool>(true)), "true");
  EXPECT_EQ(planWord(std::optional<bool>(false)), "false");
  EXPECT_EQ(planWord(std::optional<bool>()), "unset");
  EXPECT_EQ(planWord(std::optional<std::int64_t>(1)), "1");
  EXPECT_EQ(planWord(std::optional<std::int64_t>(-9223372036854775807 - 1)), "-9223372036854775808");
  EXPECT_EQ(planWord(std::optional<std::int64_t>()), "unset");
}

}  // namespace
}  // namespace zonewarden::dns
