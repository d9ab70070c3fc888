#pragma once
// The parallel stages of verification, by the names the test hooks know them by.

#include "base/hooks.hpp"

namespace kro::verify {

// A worker of the store walk, listing directories.
inline constexpr base::StageName STORE_WALKER{"store walker"};
// A worker of the run, verifying files one at a time and helping with those of others.
inline constexpr base::StageName FILE_WORKER{"file worker"};
// A thread reading small files ahead of the workers: written back, dropped and asked for.
inline constexpr base::StageName READ_AHEAD{"read-ahead"};
// A worker of the checks across files, following the parent link of each file it takes.
inline constexpr base::StageName CHAIN_LINKS{"chain links"};
// A worker checking the blocks of a v3 file.
inline constexpr base::StageName V3_LANE{"v3 lane"};
// A worker reading the blocks of a v2 file for its hash.
inline constexpr base::StageName V2_READER{"v2 reader"};
// A unit of the shared corruption analysis.
inline constexpr base::StageName ANALYSIS_UNIT{"analysis unit"};

}  // namespace kro::verify
