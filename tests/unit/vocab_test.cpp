/*
 * Pins the vocabulary table by matching chosen indices against literal URIs and named constants,
 * then walks the table from index 1 to show that it has no gaps and no repeats.
 */
#include "vocab.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vetter {
namespace {

TEST(Vocab, FixedIdentifiers) {
    // EXPECT_STREQ accepts null and passes only if both sides are null, so an empty string at
    // index 0 would fail.
    EXPECT_STREQ(vocab_uris[0], nullptr);
    EXPECT_STREQ(vocab_uris[RDFS__label], "http://www.w3.org/2000/01/rdf-schema#label");
    // The lookup above would still pass if the constant and its row moved together; the literal 1
    // catches that.
    EXPECT_EQ(RDFS__label, 1u);
    EXPECT_STREQ(vocab_uris[404], "http://lv2plug.in/ns/ext/urid#map");
    EXPECT_EQ(URID__map, 404u);
    EXPECT_STREQ(vocab_uris[406], "http://lv2plug.in/ns/ext/uri-map");
    EXPECT_EQ(URI_MAP, 406u);
    EXPECT_STREQ(vocab_uris[411], "http://harrisonconsoles.com/lv2/inlinedisplay#queue_draw");
    EXPECT_EQ(IDISP__queue_draw, 411u);
    EXPECT_STREQ(vocab_uris[409], "http://kxstudio.sf.net/ns/lv2ext/external-ui#Widget");
    // Rows whose order is not alphabetical.
    EXPECT_STREQ(vocab_uris[235], "http://lv2plug.in/ns/ext/patch#Delete");
    EXPECT_STREQ(vocab_uris[203], "http://lv2plug.in/ns/ext/morph#currentType");
    EXPECT_STREQ(vocab_uris[323], "http://lv2plug.in/ns/ext/state#StateChanged");
    EXPECT_STREQ(vocab_uris[38], "http://lv2plug.in/ns/ext/atom#Vector");
    EXPECT_STREQ(vocab_uris[139], "http://lv2plug.in/ns/ext/data-access");
    EXPECT_STREQ(vocab_uris[151], "http://lv2plug.in/ns/ext/instance-access");
}

TEST(Vocab, AllDistinct) {
    std::set<std::string> seen;
    for (std::size_t u = 1; u < VOCAB_SIZE; ++u) {
        // A null entry must end the test here, since the insert below would build a std::string
        // from it.
        ASSERT_NE(vocab_uris[u], nullptr) << u;
        EXPECT_TRUE(seen.insert(vocab_uris[u]).second) << vocab_uris[u];
    }
    // Indices 1 to 411 add one URI each, so this also holds VOCAB_SIZE at 412; a distinct extra
    // row would make 412 URIs and fail.
    EXPECT_EQ(seen.size(), 411u);
}

}  // namespace
}  // namespace vetter
