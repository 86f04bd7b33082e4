#pragma once
// The image files and the clipboard bitmap made from a captured chart: PNG, JPEG and BMP with the
// encoders' default settings, a one-line SVG that wraps the PNG as Base64, and the packed DIB.
#include <QImage>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelmora::capture {

enum class ImageFormat { Png, Jpeg, Bmp, Svg };

// The case-folded suffix of the file name: from its last dot to the end, provided that dot is neither
// the first nor the last character of the name; otherwise "".
std::string file_suffix(const std::filesystem::path& target);
// ".png", ".jpg"/".jpeg", ".bmp", ".svg"; nullopt for anything else.
std::optional<ImageFormat> format_for_suffix(std::string_view folded_suffix);

// The image as three 8-bit channels (red, green, blue).
QImage to_rgb(const QImage& image);

// PNG, JPEG or BMP bytes of the image (ImageFormat::Svg gives the SVG text). Throws kelmora::Error
// when the encoder fails.
std::string encode_image(const QImage& image, ImageFormat format);

// <svg xmlns=".." width="W" height="H" role="img" aria-label="title"><image width="100%" height="100%"
// href="data:image/png;base64,..."/></svg> and one LF, all on one line.
std::string svg_document(const QImage& image, std::string_view title);

// The 24-bit BMP encoding without its 14-byte file header: BITMAPINFOHEADER followed by the pixels.
std::string packed_dib(const QImage& image);

// Writes the image to `target` in the format its suffix selects, replacing the file. An unsupported
// suffix throws kelmora::Error with the quoted suffix ('.gif', '') and writes nothing; write failures
// throw kelmora::FileError.
void write_image_file(const QImage& image, const std::filesystem::path& target, std::string_view title);

}  // namespace kelmora::capture
