/*
 * Maps sample formats to their short names, and a data callback to the format its stream must be
 * opened with.
 */
#include "audio/devices/device_layer.h"

namespace gw::audio::devices {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "i8";
    case SampleFormat::I16:
      return "i16";
    case SampleFormat::I24:
      return "i24";
    case SampleFormat::I32:
      return "i32";
    case SampleFormat::U8:
      return "u8";
    case SampleFormat::U16:
      return "u16";
    case SampleFormat::U32:
      return "u32";
    case SampleFormat::F32:
      return "f32";
    case SampleFormat::F64:
      return "f64";
  }
  return "unknown";
}

SampleFormat callback_format(const OutputDataCallback& callback) {
  switch (callback.index()) {
    case 1:
      return SampleFormat::I16;
    case 2:
      return SampleFormat::U16;
    // Index 0 (interleaved float) and index 3 (planar) both land here; the cases follow the order
    // of OutputDataCallback's alternatives and must change with it.
    default:
      return SampleFormat::F32;
  }
}

}  // namespace gw::audio::devices
