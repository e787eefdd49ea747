/*
 * Keeps one opened Dataset per connection string for the life of a build. Callers get pointers
 * into a std::map, whose nodes stay put as it grows, so the pointers last as long as the object
 * does.
 */
#include "encode/input/series_datasets.hpp"

#include <mutex>
#include <utility>

#include "format/result.hpp"

namespace kiv {

SeriesDatasets::~SeriesDatasets() {
    std::lock_guard netcdf(NETCDF_LOCK);
    open_.clear();
}

EncodeResult<const Dataset*> SeriesDatasets::open(std::string_view name) {
    if (const auto found = open_.find(name); found != open_.end()) return &found->second;
    KIV_ASSIGN_OR_RETURN(Dataset dataset, Dataset::open(std::string(name)));
    return &open_.emplace(std::string(name), std::move(dataset)).first->second;
}

}  // namespace kiv
