// Form: the two forms that packaged data is read in, a bundle or an unpacked data directory.
#pragma once

namespace korvalin::test {

enum class Form { bundle, unpacked };

} // namespace korvalin::test
