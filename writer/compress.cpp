// SPDX-License-Identifier: MIT
// The writer's method chain: sparse, zlib, PKWARE, bzip2 or LZMA applied to
// a sector, a single unit or a table payload, in the reverse of the order a
// reader undoes them.
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <bit>

#include "writer/pkware_implode.h"
#include "writer/sparse_compress.h"
#include "writer/writer_internal.h"

namespace mpqtest {
namespace detail {
namespace {

Bytes zlib_compress(ByteSpan in) {
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  Bytes out(size);
  if (compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("mpq_writer: zlib failed");
  out.resize(size);
  return out;
}

Bytes bzip2_compress(ByteSpan in) {
  if (in.size() > (size_t{1} << 30)) throw std::length_error("mpq_writer: too large for one bzip2 call");
  unsigned size = static_cast<unsigned>(in.size() + in.size() / 100 + 600);  // the library's stated bound
  Bytes out(size);
  auto* source = const_cast<char*>(reinterpret_cast<const char*>(in.data()));  // the API is not const-correct
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, source,
                               static_cast<unsigned>(in.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("mpq_writer: bzip2 failed");
  out.resize(size);
  return out;
}

void run_lzma(lzma_stream& stream, ByteSpan in, Bytes& out) {
  const size_t start = out.size();
  out.resize(start + in.size() + in.size() / 2 + 1024);
  stream.next_in = in.data();
  stream.avail_in = in.size();
  stream.next_out = out.data() + start;
  stream.avail_out = out.size() - start;
  for (;;) {
    const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) throw std::runtime_error("mpq_writer: liblzma failed");
    if (stream.avail_out == 0) {
      const size_t used = out.size();
      out.resize(used * 2);
      stream.next_out = out.data() + used;
      stream.avail_out = out.size() - used;
    }
  }
  out.resize(start + stream.total_out);
}

// The 13-byte classic .lzma header, then the data. With the end marker it is
// liblzma's own .lzma output (size field all ones); without, the true size
// goes in the header, as the archives in the wild have it.
Bytes lzma_compress(ByteSpan in, bool end_marker) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6)) throw std::runtime_error("mpq_writer: liblzma preset");
  // A dictionary no larger than the input keeps the encoder's memory small.
  const uint32_t capped = static_cast<uint32_t>(std::min<size_t>(in.size(), size_t{1} << 24));
  options.dict_size = std::max<uint32_t>(std::bit_ceil(capped), LZMA_DICT_SIZE_MIN);
  lzma_stream stream = LZMA_STREAM_INIT;
  Bytes out;
  lzma_ret ret;
  if (end_marker) {
    ret = lzma_alone_encoder(&stream, &options);
  } else {
    options.ext_flags = 0;
    options.ext_size_low = static_cast<uint32_t>(in.size());
    options.ext_size_high = 0;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    ret = lzma_raw_encoder(&stream, filters);
    out.push_back(static_cast<uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc));
    append_u32(out, options.dict_size);
    append_u64(out, in.size());
  }
  if (ret != LZMA_OK) throw std::runtime_error("mpq_writer: liblzma encoder");
  try {
    run_lzma(stream, in, out);
  } catch (...) {
    lzma_end(&stream);
    throw;
  }
  lzma_end(&stream);
  return out;
}

// The mask's methods applied in the reverse of their decoding order.
Bytes compress_layers(ByteSpan in, const WriterFile& file) {
  if (file.compression == kMethodLzma) {
    Bytes out{0x00};  // filter byte: plain LZMA
    append(out, lzma_compress(in, file.lzma_end_marker));
    return out;
  }
  Bytes data(in.begin(), in.end());
  if (file.compression & kMethodSparse) data = sparse_compress(data);
  if (file.compression & kMethodZlib) data = zlib_compress(data);
  if (file.compression & kMethodPkware)
    data = pkware_implode(data, file.pkware_coded_literals, file.pkware_dictionary_code);
  if (file.compression & kMethodBzip2) data = bzip2_compress(data);
  return data;
}

}  // namespace

// What a sector (or single unit) would be if stored compressed.
Bytes encoded_piece(ByteSpan in, const WriterFile& file) {
  if (file.imploded) return pkware_implode(in, file.pkware_coded_literals, file.pkware_dictionary_code);
  Bytes out{file.method_byte.value_or(file.compression)};
  append(out, compress_layers(in, file));
  return out;
}

std::optional<Bytes> packed_if_shorter(ByteSpan payload, uint8_t methods) {
  Bytes packed = pack_payload(payload, methods);
  if (packed.size() >= payload.size()) return std::nullopt;
  return packed;
}

}  // namespace detail

Bytes pack_payload(std::span<const uint8_t> payload, uint8_t methods) {
  WriterFile file;
  file.compression = methods;
  return detail::encoded_piece(payload, file);
}

}  // namespace mpqtest
