#include "core/common/protocol/version_info.h"

#include "core/common/protocol/wire_format.h"

namespace vemo {

using namespace wire;

std::string version_info::to_string() const
{
    using std::to_string;
    return to_string(major) + '.' + to_string(minor) + '.' + to_string(patch) + '.' + to_string(build);
}

bool version_info::encode(byte_writer& out) const
{
    return write_block(out, [&] { write_fields(out, major, minor, patch, build); });
}

version_info version_info::decode(byte_view block)
{
    version_info version;
    byte_reader in = block_fields(block);
    read_fields(in, version.major, version.minor, version.patch, version.build);
    return version;
}

version_info local_version_info()
{
    return {version_major(), version_minor(), version_patch(), version_build()};
}

}  // namespace vemo
