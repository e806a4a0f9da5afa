// The protocol-buffer forms of the exposition: each family as one
// io.prometheus.client.MetricFamily message, length-delimited or as
// debugging text, all at once or a family at a time.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <bit>
#include <cstdint>

#include "expo/encode.h"
#include "expo/proto_encoder.h"
#include "io/prometheus/client/metrics.pb.h"

namespace quill::expo {
namespace {

namespace pb = ::io::prometheus::client;

pb::MetricType protoType(MetricType t) {
  switch (t) {
    case MetricType::Counter: return pb::COUNTER;
    case MetricType::Gauge: return pb::GAUGE;
    case MetricType::Summary: return pb::SUMMARY;
    case MetricType::Untyped: return pb::UNTYPED;
    case MetricType::Histogram: return pb::HISTOGRAM;
  }
  return pb::UNTYPED;
}

void setEscaped(std::string* dst, std::string_view name, Escaping esc) {
  dst->clear();
  AppendEscapedName(*dst, name, esc);
}

// values: the value of each series of f.
void fill(pb::MetricFamily& mf, const Family& f, const double* values, Escaping esc) {
  mf.Clear();
  setEscaped(mf.mutable_name(), f.Name(), esc);
  const std::string_view help = f.Help();
  mf.set_help(help.data(), help.size());
  mf.set_type(protoType(f.type));
  for (size_t i = 0; i < f.series.size(); ++i) {
    const Series& s = f.series[i];
    const double v = values[i];
    pb::Metric* m = mf.add_metric();
    for (const LabelView& l : s.labels) {
      pb::LabelPair* lp = m->add_label();
      lp->mutable_name()->clear();
      AppendEscapedLabelName(*lp->mutable_name(), l.name, esc);
      lp->set_value(l.value.data(), l.value.size());
    }
    switch (f.type) {
      case MetricType::Counter: m->mutable_counter()->set_value(v); break;
      case MetricType::Gauge: m->mutable_gauge()->set_value(v); break;
      case MetricType::Untyped:
      case MetricType::Summary:
      case MetricType::Histogram:
        // The model carries one plain value only.
        m->mutable_untyped()->set_value(v);
        break;
    }
  }
}

void appendDelimited(const pb::MetricFamily& mf, std::string& out) {
  using google::protobuf::io::CodedOutputStream;
  const size_t size = mf.ByteSizeLong();
  const auto size32 = static_cast<uint32_t>(size);
  const size_t start = out.size();
  const size_t prefix = CodedOutputStream::VarintSize32(size32);
  out.resize(start + prefix + size);
  auto* p = reinterpret_cast<uint8_t*>(out.data() + start);
  p = CodedOutputStream::WriteVarint32ToArray(size32, p);
  mf.SerializeWithCachedSizesToArray(p);
}

static_assert(static_cast<size_t>(MetricType::Histogram) < FixedText::kBytesKinds);

// The descriptor a family of one series was made of, when its name, help
// and labels are all the descriptor's own: its message is then the same on
// every scrape but for the value.
const Desc* fixedDesc(const Family& f) {
  if (f.series.size() != 1) return nullptr;
  const Series& s = f.series[0];
  const Desc* d = s.desc;
  if (d == nullptr || s.labels.data() != d->Labels().data() || s.labels.size() != d->Labels().size()) return nullptr;
  if (d == f.desc) return d;
  const std::string_view name = f.Name();
  const std::string_view help = f.Help();
  if (d->Name().data() != name.data() || d->Name().size() != name.size() || d->Help().data() != help.data() ||
      d->Help().size() != help.size()) {
    return nullptr;
  }
  return d;
}

// Appends the message of a family made by fixedDelimited with the value v:
// a double's eight bytes, little-endian.
void appendWithValue(std::string_view fixed, double v, std::string& out) {
  out.append(fixed);
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  char* at = out.data() + out.size() - 8;
  for (size_t i = 0; i < 8; ++i) at[i] = static_cast<char>(bits >> (8 * i));
}

// The length-delimited message of a family of one series, when the value's
// eight bytes end it (the message of any other value then differs from it in
// those eight bytes alone, as the two made here show); else empty.
void fixedDelimited(pb::MetricFamily& mf, const Family& f, Escaping esc, std::string& bytes) {
  std::string other;
  const double values[] = {0, -1.5};
  fill(mf, f, &values[0], esc);
  appendDelimited(mf, bytes);
  fill(mf, f, &values[1], esc);
  appendDelimited(mf, other);
  const size_t n = bytes.size();
  // The eight bytes of each value, written where the message's would be.
  std::string zero(8, '\0'), minus(8, '\0');
  appendWithValue(std::string_view(), 0, zero);
  appendWithValue(std::string_view(), -1.5, minus);
  if (n < 8 || other.size() != n || bytes.compare(0, n - 8, other, 0, n - 8) != 0 ||
      bytes.compare(n - 8, 8, zero) != 0 || other.compare(n - 8, 8, minus) != 0) {
    bytes.clear();
  }
}

// The debugging text of one family followed by a line feed. Printed into
// a scratch buffer first: the printer's stream would grow out to its whole
// capacity for every family.
void appendText(const google::protobuf::TextFormat::Printer& printer, const pb::MetricFamily& mf, bool singleLine,
                std::string& scratch, std::string& out) {
  scratch.clear();
  printer.PrintToString(mf, &scratch);
  std::string_view text = scratch;
  if (singleLine) {
    // The single-line form ends in a blank after its last field.
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  }
  out.append(text);
  out.push_back('\n');
}

// One message object is refilled for every family, so that its nested
// objects are reused.
class ProtoEncoder final : public Encoder {
 public:
  ProtoEncoder(std::span<const Family> families, std::span<const double> values, Format fmt, Escaping esc)
      : families_(families), values_(values), fmt_(fmt), esc_(esc) {
    // Valid UTF-8 in names and help stays readable.
    printer_.SetUseUtf8StringEscaping(true);
    if (fmt == Format::ProtoCompactText) {
      printer_.SetSingleLineMode(true);
    }
  }

  bool Write(std::string& out, size_t piece) override {
    // Each call writes one unit at least.
    const size_t stop = piece > SIZE_MAX - out.size() ? SIZE_MAX : out.size() + std::max<size_t>(piece, 1);
    for (; next_ < families_.size(); first_ += families_[next_].series.size(), ++next_) {
      if (out.size() >= stop) return false;
      const Family& f = families_[next_];
      const double* values = values_.data() + first_;
      if (fmt_ == Format::ProtoDelimited) {
        // A family of one lent series: its message is kept with the
        // descriptor, but for the value.
        if (const Desc* d = fixedDesc(f)) {
          const std::string_view fixed = d->fixedText.GetBytes(
              static_cast<size_t>(f.type), esc_, [&](std::string& bytes) { fixedDelimited(mf_, f, esc_, bytes); });
          if (!fixed.empty()) {
            appendWithValue(fixed, values[0], out);
            continue;
          }
        }
      }
      fill(mf_, f, values, esc_);
      switch (fmt_) {
        case Format::ProtoDelimited: appendDelimited(mf_, out); break;
        case Format::ProtoText:
        case Format::ProtoCompactText:
          appendText(printer_, mf_, fmt_ == Format::ProtoCompactText, scratch_, out);
          break;
        case Format::Text:
          // Not a protocol-buffer form; the text encoder handles it.
          return true;
      }
    }
    return true;
  }

 private:
  std::span<const Family> families_;
  std::span<const double> values_;
  Format fmt_;
  Escaping esc_;
  size_t next_ = 0;   // the next family to write
  size_t first_ = 0;  // the place in values_ of its first series
  pb::MetricFamily mf_;
  google::protobuf::TextFormat::Printer printer_;
  std::string scratch_;
};

}  // namespace

std::unique_ptr<Encoder> NewProtoEncoder(std::span<const Family> families, std::span<const double> values, Format fmt,
                                         Escaping esc) {
  return std::make_unique<ProtoEncoder>(families, values, fmt, esc);
}

void EncodeProto(std::span<const Family> families, std::span<const double> values, Format fmt, Escaping esc,
                 std::string& out) {
  if (families.empty()) return;
  ProtoEncoder(families, values, fmt, esc).Write(out, SIZE_MAX);
}

}  // namespace quill::expo
