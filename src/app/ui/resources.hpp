#pragma once
// Shipped images: where they are found and how the header logo is reduced.
#include <QImage>
#include <filesystem>
#include <string_view>

namespace kelmora::ui {

// The folder of the data files shipped with the program (the journal core's bundle folder):
// <bin>/../share/kelmora when the program is installed, otherwise the source tree's data folder.
std::filesystem::path bundle_folder();

// Path of the file `name` in the folder "assets" of the bundle folder. Window images are always looked
// up this way.
std::filesystem::path resource_path(std::string_view name);

// Whole-number subsampling factor that brings `extent` pixels down to about `target`: extent / target
// with integer division, at least 1.
int subsample_factor(int extent, int target = 56);

// Keeps every n-th pixel in each direction (starting with the first), n from subsample_factor() of
// the width and of the height. An image below 2 × target in a direction stays unchanged in it.
QImage subsample(const QImage& image, int target = 56);

// The image at `path`, or a null image when it is missing or unreadable.
QImage load_image(const std::filesystem::path& path);

}  // namespace kelmora::ui
