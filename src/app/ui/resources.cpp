/*
 * Locates shipped images, loads them and shrinks them by dropping pixels. Failures while loading
 * come back as a null image, which the reduction passes through unchanged, so the two steps can be
 * chained without a check in between.
 */
#include "app/ui/resources.hpp"

#include <QString>
#include <system_error>

#include "app/ui/text.hpp"
#include "journal/locations.hpp"

namespace kelmora::ui {

namespace fs = std::filesystem;

fs::path bundle_folder() {
  // One rule for every shipped file: the journal core decides between installed and development runs.
  return kelmora::bundle_folder();
}

fs::path resource_path(std::string_view name) {
  // Going through u8string makes the path read the name as UTF-8 on every platform; a plain char
  // string would be read in the native encoding.
  return bundle_folder() / "assets" / fs::path(std::u8string(name.begin(), name.end()));
}

// 200 pixels with target 56 give 3; 100 pixels give 1. A target of zero or less returns 1 before
// the division.
int subsample_factor(int extent, int target) {
  if (target <= 0) return 1;
  const int factor = extent / target;
  return factor < 1 ? 1 : factor;
}

QImage subsample(const QImage& image, int target) {
  if (image.isNull()) return image;
  const int fx = subsample_factor(image.width(), target);
  const int fy = subsample_factor(image.height(), target);
  if (fx == 1 && fy == 1) return image;
  // This format stores one 32-bit QRgb per pixel, which the scan line casts below rely on.
  const QImage source = image.convertToFormat(QImage::Format_ARGB32);
  // Rounds up so a partial last step still yields a pixel: width 200 with factor 3 gives 67, and
  // the last column read is 66 * 3 = 198, still inside the source.
  const int width = (source.width() + fx - 1) / fx;
  const int height = (source.height() + fy - 1) / fy;
  QImage out(width, height, QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y) {
    const auto* src = reinterpret_cast<const QRgb*>(source.constScanLine(y * fy));
    auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < width; ++x) dst[x] = src[x * fx];
  }
  return out;
}

QImage load_image(const fs::path& path) {
  std::error_code ec;
  // The error_code overload reports a failed file query as false instead of throwing; folders are
  // turned away here too.
  if (!fs::is_regular_file(path, ec)) return {};
  QImage image;
  if (!image.load(qpath(path))) return {};
  return image;
}

}  // namespace kelmora::ui
