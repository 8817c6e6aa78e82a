#include "util/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace velkor::util {
std::string new_uuid_v4() {
    // The generator is not thread-safe; one per thread, seeded from the system's random source.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}
}  // namespace velkor::util
