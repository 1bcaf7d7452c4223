// The fixed vocabulary: every RDF term the checker and its host need, in one
// ordered table. A term's index is its URID on every run.
#pragma once

#include <lv2/urid/urid.h>

#include <array>
#include <cstddef>

#define NS_RDF "http://www.w3.org/1999/02/22-rdf-syntax-ns#"
#define NS_RDFS "http://www.w3.org/2000/01/rdf-schema#"
#define NS_XSD "http://www.w3.org/2001/XMLSchema#"
#define NS_DOAP "http://usefulinc.com/ns/doap#"
#define NS_FOAF "http://xmlns.com/foaf/0.1/"
#define NS_KX "http://kxstudio.sf.net/ns/lv2ext/external-ui#"
#define NS_IDISP "http://harrisonconsoles.com/lv2/inlinedisplay#"

namespace vetter {

// Identifier of each vocabulary term: PREFIX__term, or the macro name for the
// four whole URIs without a fragment. VOCAB_SIZE counts the null entry 0.
enum VocabId : LV2_URID {
    VOCAB_NONE = 0,
#define VOCAB(id, uri) id,
#include "vocab.def"
#undef VOCAB
    VOCAB_END
};

inline constexpr std::size_t VOCAB_SIZE = VOCAB_END;

// Entry 0 is null; entry u is the URI of URID u.
extern const std::array<const char*, VOCAB_SIZE> vocab_uris;

}  // namespace vetter
