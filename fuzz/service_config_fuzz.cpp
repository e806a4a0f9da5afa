// The service configuration file, fed as a file to every reader of it: the
// service keys, the scrape settings, the extensions section; and the same
// text as a web configuration (TLS and basic authentication; decoded only,
// so that no file it names is read). Oracles: a text that fails to decode
// leaves the record as it was, and decoding is the same from the file as
// from the text.
#include <string>

#include "config/extensions.h"
#include "config/service_config.h"
#include "config/web_config.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quill::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quill;
  const std::string text(fuzz::AsText(data, size));
  const std::string path = fuzz::WriteScratch("service.yaml", text);

  // The readers the service runs at set-up, on the file.
  config::ServiceConfig fromFile = config::DefaultServiceConfig();
  config::LoadServiceConfig(path, fromFile);
  config::Settings settings;
  const Status unpacked = config::Unpack(path, settings);
  Result<config::Extensions> ext = config::LoadExtensions(path);

  // The decoders on the same text.
  config::ServiceConfig decoded = config::DefaultServiceConfig();
  const Status st = config::DecodeServiceConfig(text, decoded);
  if (!st) FUZZ_CHECK(decoded == config::DefaultServiceConfig(), "a failed decode changed the service config");
  FUZZ_CHECK(decoded == fromFile, "the file and its text decode differently");

  config::Settings direct;
  const Status sst = config::DecodeSettings(text, direct);
  if (!sst) FUZZ_CHECK(direct == config::Settings{}, "a failed decode changed the settings");
  FUZZ_CHECK(sst.has_value() == unpacked.has_value(), "the file and its text unpack differently");
  if (sst) FUZZ_CHECK(direct == settings, "the file and its text unpack to different settings");

  Result<config::Extensions> extText = config::DecodeExtensions(text);
  FUZZ_CHECK(extText.has_value() == ext.has_value(), "the file and its text give different extensions");
  if (extText) FUZZ_CHECK(*extText == *ext, "the file and its text give different extensions");

  (void)config::DecodeWebConfig(text, fuzz::ScratchDir());
  return 0;
}
