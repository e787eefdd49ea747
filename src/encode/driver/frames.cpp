/*
 * Prepares one frame per input lead. Each input's main file and its family side files are
 * inspected in parallel with the fast inspector. If that fails, or its first frame disagrees with
 * the reference frame, every input is inspected again with the GDAL inspector. file_groups splits
 * the variables by family, check_family_files confirms every side file exists before any thread
 * starts, and inspect_all folds each input's side frames into its main frame. The finished frames
 * then go either to observation slot assignment or to the forecast checks, as the preparation
 * asks.
 */
#include "encode/driver/frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <system_error>

#include "encode/catalog/sources.hpp"
#include "encode/driver/parallel.hpp"
#include "encode/model/temporal.hpp"
#include "encode/output/log.hpp"
#include "format/processors.hpp"
#include "format/quoted.hpp"
#include "format/result.hpp"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// The variables read from one kind of file: the main file (no family) or a
// family's side file.
struct FileGroup {
    // nullopt marks the main file. Otherwise this is a view borrowed from the preparation's family
    // names, so a group must not outlive the preparation.
    std::optional<std::string_view> family;
    std::vector<std::string> ids;
};

// The variables without a family first, then each family in order of first appearance.
std::vector<FileGroup> file_groups(const FramePreparation& preparation) {
    // The main-file group is always first, even when it is empty, because inspect_all reads
    // groups.front() as the main file and groups.subspan(1) as the side files.
    std::vector<FileGroup> groups{{std::nullopt, {}}};
    for (std::size_t i = 0; i < preparation.variables.size(); ++i) {
        // A variable past the end of variable_families counts as a main-file variable, so an empty
        // span puts every variable in the main group.
        const auto family = i < preparation.variable_families.size()
                                ? preparation.variable_families[i]
                                : std::nullopt;
        // Groups keep the order in which families first appear. For example, families [none, a,
        // none, b, a] give none:{0,2}, a:{1,4}, b:{3}.
        auto group = std::ranges::find(groups, family, &FileGroup::family);
        if (group == groups.end()) group = groups.insert(groups.end(), FileGroup{family, {}});
        group->ids.push_back(preparation.variables[i]);
    }
    return groups;
}

EncodeResult<void> check_family_files(const FramePreparation& preparation,
                                      std::span<const FileGroup> groups) {
    // Groups are checked in order and inputs within each group in order, stopping at the first
    // missing file.
    for (const FileGroup& group : groups) {
        if (!group.family) continue;
        for (const fs::path& input : preparation.inputs) {
            const fs::path file = family_frame_path(input, group.family);
            // The error_code overload keeps a status failure from throwing; such a file is
            // reported as missing.
            std::error_code error;
            if (!fs::is_regular_file(file, error)) {
                return conversion_error("the {} records of {} are missing: {} does not exist",
                                        *group.family, input.filename().string(),
                                        format::quoted(file));
            }
        }
    }
    return {};
}

// Inspects every input with one inspector, one job per input.
EncodeResult<std::vector<Frame>> inspect_all(const FramePreparation& preparation,
                                             std::span<const FileGroup> groups,
                                             std::span<const std::string> optional_ids,
                                             const FileInspector& inspect) {
    // A worker count of 0 means one per processor.
    const std::size_t workers =
        preparation.workers != 0 ? preparation.workers : format::processor_count();
    // The job captures groups and inspect by reference, so both must outlive this call.
    return for_each_ordered(
        preparation.inputs.size(), workers, [&](std::size_t i) -> EncodeResult<Frame> {
            const fs::path& input = preparation.inputs[i];
            // The main file is asked for the main group's ids. optional_ids goes to every file, so
            // those ids may be absent from any of them.
            KIV_ASSIGN_OR_RETURN(Frame frame, inspect(input, groups.front().ids, optional_ids));
            for (const FileGroup& group : groups.subspan(1)) {
                KIV_ASSIGN_OR_RETURN(Frame side, inspect(family_frame_path(input, group.family),
                                                         group.ids, optional_ids));
                // A side entry replaces a main entry of the same id: the main one is erased and
                // the side one appended. With main [t, u] and side [u], the merged frame is [t,
                // u(side)].
                std::erase_if(frame, [&](const FrameEntry& entry) {
                    return frame_of(side, entry.first) != nullptr;
                });
                std::ranges::move(side, std::back_inserter(frame));
            }
            return frame;
        });
}

// The header index must find what GDAL found in the first input, at the same
// band and times and in a unit that converts the same way.
EncodeResult<void> check_agreement(const FramePreparation& preparation, const Frame& indexed,
                                   const FrameInspectors& inspectors) {
    // prepare_frames calls this only when reference_frame is non-null, so the dereference holds.
    const Frame& reference = *preparation.reference_frame;
    for (const std::string& id : preparation.variables) {
        const SourceFrame* fast = frame_of(indexed, id);
        const SourceFrame* gdal = frame_of(reference, id);
        // An id present on one side only is a disagreement in either direction.
        if ((fast == nullptr) != (gdal == nullptr)) {
            return conversion_error("GRIB2 header index and GDAL disagree on the presence of {}",
                                    id);
        }
        if (fast == nullptr) continue;
        // The record must match on band, reference time, valid time and lead. The unit is compared
        // afterwards, through its conversion.
        bool same = fast->band == gdal->band && fast->reference == gdal->reference &&
                    fast->valid == gdal->valid && fast->lead == gdal->lead;
        if (same) {
            // A unit either side cannot convert counts as a disagreement: GDAL decides.
            auto fast_expression = inspectors.raster_expression(id, fast->unit);
            auto gdal_expression = inspectors.raster_expression(id, gdal->unit);
            // Two unit spellings agree when they yield the same expression. If either conversion
            // fails, they disagree.
            same = fast_expression && gdal_expression && *fast_expression == *gdal_expression;
        }
        if (!same) {
            // The first input is named because the indexed frame checked is frames->front().
            return conversion_error("GRIB2 header index disagrees with GDAL for {} in {}", id,
                                    format::quoted(preparation.inputs.front()));
        }
    }
    return {};
}

}  // namespace

EncodeResult<std::vector<Frame>> prepare_frames(const FramePreparation& preparation,
                                                const FrameInspectors& inspectors) {
    const std::vector<FileGroup> groups = file_groups(preparation);
    KIV_TRY(check_family_files(preparation, groups));

    // Ids that may be absent from an input: the analysis-absent ids followed by the static
    // variables.
    std::vector<std::string> optional_ids(preparation.analysis_absent.begin(),
                                          preparation.analysis_absent.end());
    optional_ids.insert(optional_ids.end(), preparation.static_variables.begin(),
                        preparation.static_variables.end());

    auto frames = inspect_all(preparation, groups, optional_ids, inspectors.fast);
    // Agreement is checked on the first frame only, and only when a reference exists. Without a
    // reference, a successful fast inspection is accepted unchecked.
    if (frames && !frames->empty() && preparation.reference_frame != nullptr) {
        if (auto agreed = check_agreement(preparation, frames->front(), inspectors); !agreed) {
            // A disagreement becomes an error here so that it takes the same GDAL fallback as an
            // inspection failure.
            frames = std::unexpected(std::move(agreed.error()));
        }
    }
    if (!frames) {
        log_warning("GRIB2 header index unavailable ({}); falling back to GDAL inspection",
                    frames.error().message());
        // GDAL re-inspects every input, not just the failed ones, and any error it returns ends
        // preparation.
        frames = inspect_all(preparation, groups, optional_ids, inspectors.gdal);
        KIV_TRY(frames);
    } else {
        log_progress(preparation.verbose, "files-indexed", {{"files", frames->size()}},
                     "indexed {} files", frames->size());
    }

    // Observation frames are slotted by slot_seconds. Forecast frames are checked against the
    // variable lists instead.
    if (preparation.observation) {
        KIV_TRY(assign_observation_slots(*frames, preparation.slot_seconds));
    } else {
        KIV_TRY(check_forecast_frames(*frames, preparation.variables, preparation.analysis_absent,
                                      preparation.static_variables));
    }
    return frames;
}

}  // namespace kiv
