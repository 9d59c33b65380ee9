// The ONNX Runtime fetched by scripts/setup.sh loads the PP-OCR detection model and runs it on
// the CPU with one intra-op thread and no spinning, as the background OCR loop will.
#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

// The runtime keeps one small allocation from its first environment until the process ends
// (14 bytes, inside libonnxruntime.so.1); LeakSanitizer would report it at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

namespace {

constexpr const char* kDetModel = QUILLMAR_MODELS_DIR "/paddle/pp-ocrv5_mobile_det.onnx";

Ort::Session open_single_threaded(Ort::Env& env, const char* path) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
  options.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");
  return Ort::Session(env, path, options);
}

TEST(OnnxRuntime, DetectionModelRunsOnABlankImage) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quillmar_test");
  Ort::Session session = open_single_threaded(env, kDetModel);

  ASSERT_EQ(session.GetInputCount(), 1U);
  ASSERT_EQ(session.GetOutputCount(), 1U);
  const auto input_shape = session.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  ASSERT_EQ(input_shape.size(), 4U);
  EXPECT_EQ(input_shape[1], 3) << "three colour channels, NCHW";

  constexpr int64_t side = 320;
  const std::array<int64_t, 4> shape{1, 3, side, side};
  std::vector<float> pixels(3 * side * side, 0.0F);
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Ort::Value input = Ort::Value::CreateTensor<float>(memory, pixels.data(), pixels.size(),
                                                     shape.data(), shape.size());

  Ort::AllocatorWithDefaultOptions allocator;
  const auto input_name = session.GetInputNameAllocated(0, allocator);
  const auto output_name = session.GetOutputNameAllocated(0, allocator);
  const char* input_names[] = {input_name.get()};
  const char* output_names[] = {output_name.get()};
  auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);

  ASSERT_EQ(outputs.size(), 1U);
  const auto info = outputs[0].GetTensorTypeAndShapeInfo();
  ASSERT_EQ(info.GetElementType(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  EXPECT_EQ(info.GetShape(), (std::vector<int64_t>{1, 1, side, side})) << "one probability map";

  // A blank image holds no text: every probability is finite and far below the DB threshold.
  const float* map = outputs[0].GetTensorData<float>();
  const auto count = static_cast<std::ptrdiff_t>(info.GetElementCount());
  EXPECT_TRUE(std::all_of(map, map + count, [](float p) { return std::isfinite(p) && p >= 0.0F; }));
  EXPECT_LT(*std::max_element(map, map + count), 0.3F);
}

TEST(OnnxRuntime, MissingModelIsAnError) {
  Ort::Env env(ORT_LOGGING_LEVEL_FATAL, "quillmar_test");
  EXPECT_THROW(open_single_threaded(env, QUILLMAR_MODELS_DIR "/paddle/absent.onnx"), Ort::Exception);
}

}  // namespace
