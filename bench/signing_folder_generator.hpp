#pragma once
// Writes a synthetic signing folder of a given size: signature-log.csv with automatic rows (some of
// them reconstructed, some for ZIP entries, a few with doubly encoded umlauts, time stamps in several
// notations) and manual-signature-log.csv with wrapper rows. Deterministic for a given seed.
#include <cstdint>
#include <filesystem>

namespace kelmora::bench {

struct GeneratedFolder {
  std::uint64_t automatic_rows = 0;
  std::uint64_t manual_rows = 0;
  std::uint64_t bytes = 0;
};

GeneratedFolder generate_signing_folder(const std::filesystem::path& folder, std::uint64_t rows,
                                        std::uint64_t seed = 42);

}  // namespace kelmora::bench
