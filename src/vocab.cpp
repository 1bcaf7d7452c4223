/*
 * Expands vocab.def a second time, keeping each entry's URI where the VocabId enum keeps its
 * identifier, so both follow one order and an enum value indexes its own URI.
 */
#include "vocab.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/data-access/data-access.h>
#include <lv2/dynmanifest/dynmanifest.h>
#include <lv2/event/event.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/morph/morph.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/port-groups/port-groups.h>
#include <lv2/port-props/port-props.h>
#include <lv2/presets/presets.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/ui/ui.h>
#include <lv2/units/units.h>
#include <lv2/uri-map/uri-map.h>
#include <lv2/worker/worker.h>

namespace vetter {

// The leading null fills the slot of VOCAB_NONE; the first URI of vocab.def thus lands at index 1.
const std::array<const char*, VOCAB_SIZE> vocab_uris = {
    nullptr,
#define VOCAB(id, uri) uri,
#include "vocab.def"
#undef VOCAB
};

}  // namespace vetter
