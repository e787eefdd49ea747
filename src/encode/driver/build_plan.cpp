/*
 * Resolves a conversion request before any input is read. `check_options` looks up the model,
 * requires at least one output format, resolves the codebook profile and narrows the published
 * bundles to any requested subset. `plan_build` runs those checks first, so a refusal happens
 * before any work, then packs the result with the inputs and output folder into a plan that has no
 * part.
 */
#include "encode/driver/build_plan.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "encode/driver/bundles.hpp"

namespace kiv {
namespace {

// Ids as a bracketed list of quoted ids: ["tmp2m", "prate"].
std::string quoted_list(std::span<const std::string> ids) {
    // For example, {"tmp2m", "prate"} gives ["tmp2m", "prate"]. An empty span gives [].
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i)
        text += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", ids[i]);
    return text + "]";
}

}  // namespace

EncodeResult<BuildSource> check_options(const ConvertOptions& options) {
    const SourceSpec* spec = find_source(options.model);
    if (spec == nullptr) return conversion_error("unsupported model: {}", options.model);
    // Only the case with neither store nor container is refused, because then nothing would be
    // written.
    if (!options.zarr && !options.container)
        return conversion_error("a build without the container needs the store: pass zarr=True");
    KIV_ASSIGN_OR_RETURN(const CodebookSet codebooks, CodebookSet::resolve(options.profile));
    BuildSource source{spec, published_bundle_ids(*spec), codebooks};
    if (options.bundle_ids) {
        for (const std::string& id : *options.bundle_ids) {
            // One unknown id refuses the whole request. The message lists every published id and
            // every requested id, not just the offending one.
            if (std::ranges::find(source.published, id) == source.published.end())
                return conversion_error("{} publishes {}, not {}", spec->dataset,
                                        quoted_list(source.published),
                                        quoted_list(*options.bundle_ids));
        }
        // The requested list replaces the published one as given, in the caller's order and with
        // any repeats.
        source.published = *options.bundle_ids;
    }
    return source;
}

EncodeResult<BuildPlan> plan_build(std::span<const std::filesystem::path> inputs,
                                   const std::filesystem::path& output_dir,
                                   const ConvertOptions& options) {
    KIV_ASSIGN_OR_RETURN(BuildSource source, check_options(options));
    // `spec` is a reference bound to the `SourceSpec` that `find_source` returned, so the plan
    // refers to that object rather than holding its own copy.
    return BuildPlan{
        .inputs = {inputs.begin(), inputs.end()},
        .output_dir = output_dir,
        .options = options,
        .spec = *source.spec,
        .published = std::move(source.published),
        .codebooks = source.codebooks,
        .part = std::nullopt,
    };
}

}  // namespace kiv
