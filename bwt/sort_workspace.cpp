/*
 * Releases a sort workspace's scratch memory when it is destroyed.
 */
#include "bwt/sort_workspace.h"

#include "base/memory.h"

namespace tavik {

SortWorkspace::~SortWorkspace() {
  release_memory(defer_list);
  // Borrowed scratch belongs to the caller.
  if (!direct_borrowed) {
    release_memory(direct_word);
    release_memory(direct_word_tmp);
    release_memory(direct_pos_tmp);
    release_memory(direct_saved);
  }
}

}  // namespace tavik
