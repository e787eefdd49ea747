/*
 * Builds each scalar bundle's poster from the plane table: finds the bundle's plane at its first
 * listed hour, encodes it on the bundle's grid, writes it atomically, and returns a report entry
 * holding its published path, size, checksum and metadata.
 */
#include "encode/driver/posters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "encode/catalog/sources.hpp"
#include "encode/model/metadata.hpp"
#include "encode/output/atomic_file.hpp"
#include "encode/output/log.hpp"
#include "encode/output/poster.hpp"
#include "format/format.hpp"

namespace kiv {

EncodeResult<std::map<std::string, json::Value>> write_posters(const BundleJobContext& context,
                                                               std::span<const std::string> scalars,
                                                               const PlaneTable& planes,
                                                               const RunGrids& grids) {
    std::map<std::string, json::Value> posters;
    for (const std::string& bundle : scalars) {
        if (!has_poster(bundle)) continue;
        const auto& bundle_hours = context.variable_hours.at(bundle);
        // The first hour in the bundle's list picks the frame; a bundle with no hours, or whose
        // first frame lacks its plane, fails rather than skipping the poster.
        const PlaneCodes* first = bundle_hours.empty() ? nullptr : &planes.at(bundle_hours.front());
        const auto plane = first ? std::ranges::find(*first, bundle, &PlaneCodes::value_type::first)
                                 : PlaneCodes::const_iterator();
        if (!first || plane == first->end())
            return conversion_error("missing {} plane at the first frame", bundle);
        KIV_ASSIGN_OR_RETURN(const Poster poster,
                             encode_poster(plane->second, grids.of(context.spec, bundle)));
        const std::string name = fmt::format("{}.poster.bin", bundle);
        const OutputPath path = context.output_path(name);
        // The payload goes to the written path, while the report and the log carry the published
        // one.
        KIV_TRY(write_atomic(path.written, poster.payload));
        // The metadata covers this bundle alone, with the bundle's own hours.
        const std::string_view ids[] = {bundle};
        KIV_ASSIGN_OR_RETURN(
            const json::Value metadata,
            build_metadata(context.run_time, bundle_hours, poster.grid, context.codebooks, ids,
                           context.spec, context.unit_seconds, context.stamps));
        json::Value entry = json::Value::object();
        entry["path"] = path.published.string();
        entry["width"] = poster.grid.width;
        entry["height"] = poster.grid.height;
        // Size and CRC-32 are taken from the same payload bytes that were written.
        entry["byteLength"] = poster.payload.size();
        entry["crc32"] = format::crc32_hex(poster.payload);
        // The metadata is embedded as serialised JSON text, not as a nested object.
        entry["metadataJson"] = json::to_spaced_json(metadata);
        posters.emplace(bundle, std::move(entry));
        const std::string published = path.published.string();
        log_progress(context.verbose, "file-written",
                     {{"path", published},
                      {"bytes", poster.payload.size()},
                      {"bundle", bundle},
                      {"kind", "poster"}},
                     "wrote {} ({:.1f} KB)", published,
                     static_cast<double>(poster.payload.size()) / 1000);
    }
    return posters;
}

}  // namespace kiv
