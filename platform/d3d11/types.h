// Stands in for the plain data of Direct3D 11 and DXGI: result codes, formats, flags and the
// descriptions that creation calls take.
//
// Every number is the platform's own (data files carry them: formats, usages, bind flags), and
// every description field keeps the platform's name, so that code written against the layer reads
// like the calls it stands for. Constants and plain structs only; no state, any thread.
#pragma once

#include <cstdint>

namespace korvalin::d3d11 {

// The platform's result code: negative is a failure, 0 and positive values are successes.
using HResult = int32_t;

constexpr HResult s_ok = 0;
constexpr HResult s_false = 1;
constexpr HResult e_fail = int32_t(0x80004005);
constexpr HResult e_invalid_arg = int32_t(0x80070057);
constexpr HResult e_out_of_memory = int32_t(0x8007000E);
constexpr HResult dxgi_status_occluded = 0x087A0001;
constexpr HResult dxgi_error_invalid_call = int32_t(0x887A0001);
constexpr HResult dxgi_error_not_found = int32_t(0x887A0002);
constexpr HResult dxgi_error_more_data = int32_t(0x887A0003);
constexpr HResult dxgi_error_unsupported = int32_t(0x887A0004);
constexpr HResult dxgi_error_device_removed = int32_t(0x887A0005);
constexpr HResult dxgi_error_was_still_drawing = int32_t(0x887A000A);

constexpr bool succeeded(HResult result) {
    return result >= 0;
}
constexpr bool failed(HResult result) {
    return result < 0;
}

// DXGI_FORMAT numbers.
enum class Format : uint32_t {
    unknown = 0,
    r32g32b32a32_typeless = 1,
    r32g32b32a32_float = 2,
    r32g32b32a32_uint = 3,
    r32g32b32a32_sint = 4,
    r32g32b32_typeless = 5,
    r32g32b32_float = 6,
    r32g32b32_uint = 7,
    r32g32b32_sint = 8,
    r16g16b16a16_typeless = 9,
    r16g16b16a16_float = 10,
    r16g16b16a16_unorm = 11,
    r16g16b16a16_uint = 12,
    r16g16b16a16_snorm = 13,
    r16g16b16a16_sint = 14,
    r32g32_typeless = 15,
    r32g32_float = 16,
    r32g32_uint = 17,
    r32g32_sint = 18,
    r32g8x24_typeless = 19,
    d32_float_s8x24_uint = 20,
    r32_float_x8x24_typeless = 21,
    x32_typeless_g8x24_uint = 22,
    r10g10b10a2_typeless = 23,
    r10g10b10a2_unorm = 24,
    r10g10b10a2_uint = 25,
    r11g11b10_float = 26,
    r8g8b8a8_typeless = 27,
    r8g8b8a8_unorm = 28,
    r8g8b8a8_unorm_srgb = 29,
    r8g8b8a8_uint = 30,
    r8g8b8a8_snorm = 31,
    r8g8b8a8_sint = 32,
    r16g16_typeless = 33,
    r16g16_float = 34,
    r16g16_unorm = 35,
    r16g16_uint = 36,
    r16g16_snorm = 37,
    r16g16_sint = 38,
    r32_typeless = 39,
    d32_float = 40,
    r32_float = 41,
    r32_uint = 42,
    r32_sint = 43,
    r24g8_typeless = 44,
    d24_unorm_s8_uint = 45,
    r24_unorm_x8_typeless = 46,
    x24_typeless_g8_uint = 47,
    r8g8_typeless = 48,
    r8g8_unorm = 49,
    r8g8_uint = 50,
    r8g8_snorm = 51,
    r8g8_sint = 52,
    r16_typeless = 53,
    r16_float = 54,
    d16_unorm = 55,
    r16_unorm = 56,
    r16_uint = 57,
    r16_snorm = 58,
    r16_sint = 59,
    r8_typeless = 60,
    r8_unorm = 61,
    r8_uint = 62,
    r8_snorm = 63,
    r8_sint = 64,
    a8_unorm = 65,
    r9g9b9e5_sharedexp = 67,
    bc1_typeless = 70,
    bc1_unorm = 71,
    bc1_unorm_srgb = 72,
    bc2_typeless = 73,
    bc2_unorm = 74,
    bc2_unorm_srgb = 75,
    bc3_typeless = 76,
    bc3_unorm = 77,
    bc3_unorm_srgb = 78,
    bc4_typeless = 79,
    bc4_unorm = 80,
    bc4_snorm = 81,
    bc5_typeless = 82,
    bc5_unorm = 83,
    bc5_snorm = 84,
    b5g6r5_unorm = 85,
    b5g5r5a1_unorm = 86,
    b8g8r8a8_unorm = 87,
    b8g8r8x8_unorm = 88,
    b8g8r8a8_typeless = 90,
    b8g8r8a8_unorm_srgb = 91,
    b8g8r8x8_typeless = 92,
    b8g8r8x8_unorm_srgb = 93,
    bc6h_typeless = 94,
    bc6h_uf16 = 95,
    bc6h_sf16 = 96,
    bc7_typeless = 97,
    bc7_unorm = 98,
    bc7_unorm_srgb = 99,
};

// D3D_FEATURE_LEVEL numbers.
namespace feature_level {
constexpr uint32_t level_9_1 = 0x9100;
constexpr uint32_t level_9_2 = 0x9200;
constexpr uint32_t level_9_3 = 0x9300;
constexpr uint32_t level_10_0 = 0xA000;
constexpr uint32_t level_10_1 = 0xA100;
constexpr uint32_t level_11_0 = 0xB000;
} // namespace feature_level

// D3D11_CREATE_DEVICE_FLAG.
namespace create_device_flag {
constexpr uint32_t single_threaded = 0x1;
constexpr uint32_t debug = 0x2;
} // namespace create_device_flag

// D3D_DRIVER_TYPE: the adapter passed decides, or the first adapter when none is passed.
enum class DriverType : uint32_t { unknown = 0, hardware = 1 };

constexpr uint32_t sdk_version = 7;

// D3D11_USAGE.
enum class Usage : uint32_t { default_usage = 0, immutable = 1, dynamic = 2, staging = 3 };

// D3D11_BIND_FLAG.
namespace bind {
constexpr uint32_t vertex_buffer = 0x1;
constexpr uint32_t index_buffer = 0x2;
constexpr uint32_t constant_buffer = 0x4;
constexpr uint32_t shader_resource = 0x8;
constexpr uint32_t stream_output = 0x10;
constexpr uint32_t render_target = 0x20;
constexpr uint32_t depth_stencil = 0x40;
constexpr uint32_t unordered_access = 0x80;
} // namespace bind

// D3D11_CPU_ACCESS_FLAG.
namespace cpu_access {
constexpr uint32_t write = 0x10000;
constexpr uint32_t read = 0x20000;
} // namespace cpu_access

// D3D11_RESOURCE_MISC_FLAG.
namespace resource_misc {
constexpr uint32_t generate_mips = 0x1;
constexpr uint32_t texture_cube = 0x4;
constexpr uint32_t buffer_structured = 0x40;
} // namespace resource_misc

// D3D11_PRIMITIVE_TOPOLOGY: the ones the layer draws.
namespace primitive_topology {
constexpr uint32_t undefined = 0;
constexpr uint32_t point_list = 1;
constexpr uint32_t line_list = 2;
constexpr uint32_t line_strip = 3;
constexpr uint32_t triangle_list = 4;
constexpr uint32_t triangle_strip = 5;
constexpr uint32_t patch_list_3 = 35; // three control points
} // namespace primitive_topology

// D3D11_MAP.
enum class Map : uint32_t {
    read = 1,
    write = 2,
    read_write = 3,
    write_discard = 4,
    write_no_overwrite = 5
};

// D3D11_MAP_FLAG: fail with dxgi_error_was_still_drawing instead of waiting for the GPU.
constexpr uint32_t map_flag_do_not_wait = 0x100000;

// D3D11_ASYNC_GETDATA_FLAG: answer without sending recorded work to the GPU.
constexpr uint32_t async_get_data_do_not_flush = 0x1;

// D3D11_QUERY.
enum class QueryType : uint32_t { event = 0, occlusion = 1, timestamp = 2 };

// D3D11_RTV_DIMENSION.
enum class RtvDimension : uint32_t {
    unknown = 0,
    texture_2d = 4,
    texture_2d_array = 5,
    texture_2d_ms = 6,
    texture_2d_ms_array = 7,
    texture_3d = 8,
};

// DXGI_PRESENT flags.
namespace present {
constexpr uint32_t test = 0x1;
} // namespace present

// DXGI_SWAP_CHAIN_FLAG.
namespace swap_chain_flag {
constexpr uint32_t allow_mode_switch = 0x2;
} // namespace swap_chain_flag

// DXGI_USAGE bits of a swap chain's buffers.
namespace dxgi_usage {
constexpr uint32_t shader_input = 0x10;
constexpr uint32_t render_target_output = 0x20;
} // namespace dxgi_usage

// DXGI_SWAP_EFFECT.
enum class SwapEffect : uint32_t { discard = 0, sequential = 1 };

// DXGI_ENUM_MODES.
namespace enum_modes {
constexpr uint32_t interlaced = 0x1;
constexpr uint32_t scaling = 0x2;
} // namespace enum_modes

struct SampleDesc {
    uint32_t Count = 1;
    uint32_t Quality = 0;
};

struct Texture2DDesc {
    uint32_t Width = 0;
    uint32_t Height = 0;
    uint32_t MipLevels = 1; // 0: the full chain down to 1 x 1
    uint32_t ArraySize = 1;
    d3d11::Format Format = Format::unknown;
    d3d11::SampleDesc SampleDesc;
    d3d11::Usage Usage = Usage::default_usage;
    uint32_t BindFlags = 0;
    uint32_t CPUAccessFlags = 0;
    uint32_t MiscFlags = 0;
};

// Initial data of one subresource (mip level within array slice, slices in order).
struct SubresourceData {
    const void* pSysMem = nullptr;
    uint32_t SysMemPitch = 0;
    uint32_t SysMemSlicePitch = 0;
};

struct MappedSubresource {
    void* pData = nullptr;
    uint32_t RowPitch = 0;
    uint32_t DepthPitch = 0;
};

// A region in texels: left, top and front inclusive, right, bottom and back exclusive.
struct Box {
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t front = 0;
    uint32_t right = 0;
    uint32_t bottom = 0;
    uint32_t back = 1;
};

// A volume: one subresource per mip level, each Depth >> level slices deep.
struct Texture3DDesc {
    uint32_t Width = 0;
    uint32_t Height = 0;
    uint32_t Depth = 0;
    uint32_t MipLevels = 1; // 0: the full chain down to 1 x 1 x 1
    d3d11::Format Format = Format::unknown;
    d3d11::Usage Usage = Usage::default_usage;
    uint32_t BindFlags = 0;
    uint32_t CPUAccessFlags = 0;
    uint32_t MiscFlags = 0;
};

// A buffer: ByteWidth bytes, one subresource. Structured buffers (resource_misc::
// buffer_structured) hold elements of StructureByteStride bytes.
struct BufferDesc {
    uint32_t ByteWidth = 0;
    d3d11::Usage Usage = Usage::default_usage;
    uint32_t BindFlags = 0;
    uint32_t CPUAccessFlags = 0;
    uint32_t MiscFlags = 0;
    uint32_t StructureByteStride = 0;
};

// D3D11_SRV_DIMENSION.
enum class SrvDimension : uint32_t {
    unknown = 0,
    buffer = 1,
    texture_2d = 4,
    texture_2d_array = 5,
    texture_2d_ms = 6,
    texture_2d_ms_array = 7,
    texture_3d = 8,
    texture_cube = 9,
    texture_cube_array = 10,
};

// MipLevels -1 (0xFFFFFFFF): every level from MostDetailedMip down. Buffers: FirstElement and
// NumElements count elements of the view format (of the stride for structured buffers).
struct ShaderResourceViewDesc {
    d3d11::Format Format = Format::unknown;
    SrvDimension ViewDimension = SrvDimension::unknown;
    uint32_t MostDetailedMip = 0;
    uint32_t MipLevels = 0xFFFFFFFFu;
    uint32_t FirstArraySlice = 0; // arrays: slices; cube arrays: first face
    uint32_t ArraySize = 1;       // arrays: slices; cube arrays: cubes
    uint32_t FirstElement = 0;
    uint32_t NumElements = 0;
};

struct RenderTargetViewDesc {
    d3d11::Format Format = Format::unknown;
    RtvDimension ViewDimension = RtvDimension::unknown;
    uint32_t MipSlice = 0;
    uint32_t FirstArraySlice = 0; // arrays: first slice; texture_3d: first depth slice
    uint32_t ArraySize = 1;       // arrays: slices; texture_3d: depth slices (-1: all)
};

// D3D11_DSV_DIMENSION.
enum class DsvDimension : uint32_t {
    unknown = 0,
    texture_2d = 3,
    texture_2d_array = 4,
    texture_2d_ms = 5,
    texture_2d_ms_array = 6,
};

// D3D11_CLEAR_FLAG.
namespace clear {
constexpr uint32_t depth = 0x1;
constexpr uint32_t stencil = 0x2;
} // namespace clear

struct DepthStencilViewDesc {
    d3d11::Format Format = Format::unknown;
    DsvDimension ViewDimension = DsvDimension::unknown;
    uint32_t Flags = 0;
    uint32_t MipSlice = 0;
    uint32_t FirstArraySlice = 0; // array dimensions only
    uint32_t ArraySize = 1;       // array dimensions only
};

// D3D11_UAV_DIMENSION.
enum class UavDimension : uint32_t {
    unknown = 0,
    buffer = 1,
    texture_2d = 4,
    texture_2d_array = 5,
    texture_3d = 8,
};

struct UnorderedAccessViewDesc {
    d3d11::Format Format = Format::unknown;
    UavDimension ViewDimension = UavDimension::unknown;
    uint32_t MipSlice = 0;        // textures
    uint32_t FirstArraySlice = 0; // 2D arrays: first slice; 3D: first depth slice
    uint32_t ArraySize = 1;       // 2D arrays: slices; 3D: depth slices
    uint32_t FirstElement = 0;    // buffers
    uint32_t NumElements = 0;     // buffers
    uint32_t Flags = 0;           // buffers
};

// D3D11_INPUT_CLASSIFICATION.
enum class InputClassification : uint32_t { per_vertex_data = 0, per_instance_data = 1 };

// D3D11_APPEND_ALIGNED_ELEMENT: the element follows the previous one of its slot.
constexpr uint32_t append_aligned_element = 0xFFFFFFFFu;

// One element of an input layout. The semantic name is the caller's text; an input layout keeps
// its own copy.
struct InputElementDesc {
    const char* SemanticName = nullptr;
    uint32_t SemanticIndex = 0;
    d3d11::Format Format = Format::unknown;
    uint32_t InputSlot = 0;
    uint32_t AlignedByteOffset = 0;
    InputClassification InputSlotClass = InputClassification::per_vertex_data;
    uint32_t InstanceDataStepRate = 0;
};

// Pipeline state descriptions. BOOL fields are 32-bit as the platform's are; the byte-wide
// fields are followed by explicit padding, so that equal descriptions are equal byte for byte.

// D3D11_FILL_MODE, D3D11_CULL_MODE.
namespace fill_mode {
constexpr uint32_t wireframe = 2;
constexpr uint32_t solid = 3;
} // namespace fill_mode
namespace cull_mode {
constexpr uint32_t none = 1;
constexpr uint32_t front = 2;
constexpr uint32_t back = 3;
} // namespace cull_mode

struct RasterizerDesc {
    uint32_t FillMode = fill_mode::solid;
    uint32_t CullMode = cull_mode::back;
    uint32_t FrontCounterClockwise = 0;
    int32_t DepthBias = 0;
    float DepthBiasClamp = 0.0f;
    float SlopeScaledDepthBias = 0.0f;
    uint32_t DepthClipEnable = 1;
    uint32_t ScissorEnable = 0;
    uint32_t MultisampleEnable = 0;
    uint32_t AntialiasedLineEnable = 0;
};

// D3D11_COMPARISON_FUNC (1 never ... 8 always), D3D11_STENCIL_OP (1 keep ... 8 decrement).
namespace comparison {
constexpr uint32_t never = 1;
constexpr uint32_t less = 2;
constexpr uint32_t equal = 3;
constexpr uint32_t less_equal = 4;
constexpr uint32_t greater = 5;
constexpr uint32_t not_equal = 6;
constexpr uint32_t greater_equal = 7;
constexpr uint32_t always = 8;
} // namespace comparison
namespace stencil_op {
constexpr uint32_t keep = 1;
constexpr uint32_t zero = 2;
constexpr uint32_t replace = 3;
constexpr uint32_t decrement = 8;
} // namespace stencil_op

struct DepthStencilOpDesc {
    uint32_t StencilFailOp = stencil_op::keep;
    uint32_t StencilDepthFailOp = stencil_op::keep;
    uint32_t StencilPassOp = stencil_op::keep;
    uint32_t StencilFunc = comparison::always;
};

struct DepthStencilDesc {
    uint32_t DepthEnable = 1;
    uint32_t DepthWriteMask = 1; // 0 zero, 1 all
    uint32_t DepthFunc = comparison::less;
    uint32_t StencilEnable = 0;
    uint8_t StencilReadMask = 0xFF;
    uint8_t StencilWriteMask = 0xFF;
    uint8_t padding[2] = {};
    DepthStencilOpDesc FrontFace;
    DepthStencilOpDesc BackFace;
};

// D3D11_BLEND (1 zero ... 19 inverse second-source alpha; 12 and 13 are not used) and
// D3D11_BLEND_OP (1 add ... 5 max).
namespace blend {
constexpr uint32_t zero = 1;
constexpr uint32_t one = 2;
constexpr uint32_t src_color = 3;
constexpr uint32_t inv_src_color = 4;
constexpr uint32_t src_alpha = 5;
constexpr uint32_t inv_src_alpha = 6;
constexpr uint32_t dest_alpha = 7;
constexpr uint32_t inv_dest_alpha = 8;
constexpr uint32_t dest_color = 9;
constexpr uint32_t inv_dest_color = 10;
constexpr uint32_t src_alpha_sat = 11;
constexpr uint32_t blend_factor = 14;
constexpr uint32_t inv_blend_factor = 15;
constexpr uint32_t src1_color = 16;
constexpr uint32_t inv_src1_color = 17;
constexpr uint32_t src1_alpha = 18;
constexpr uint32_t inv_src1_alpha = 19;
} // namespace blend
namespace blend_op {
constexpr uint32_t add = 1;
constexpr uint32_t max = 5;
} // namespace blend_op

struct RenderTargetBlendDesc {
    uint32_t BlendEnable = 0;
    uint32_t SrcBlend = blend::one;
    uint32_t DestBlend = blend::zero;
    uint32_t BlendOp = blend_op::add;
    uint32_t SrcBlendAlpha = blend::one;
    uint32_t DestBlendAlpha = blend::zero;
    uint32_t BlendOpAlpha = blend_op::add;
    uint8_t RenderTargetWriteMask = 0xF;
    uint8_t padding[3] = {};
};

struct BlendDesc {
    uint32_t AlphaToCoverageEnable = 0;
    uint32_t IndependentBlendEnable = 0;
    RenderTargetBlendDesc RenderTarget[8];
};

// D3D11_FILTER: the point/linear choice of min, mag and mip in bits 4, 2 and 0, anisotropic
// 0x55, and 0x80 for the comparison filters. D3D11_TEXTURE_ADDRESS_MODE: 1 wrap ... 5 mirror
// once.
namespace filter {
constexpr uint32_t min_mag_mip_point = 0x00;
constexpr uint32_t min_mag_mip_linear = 0x15;
constexpr uint32_t anisotropic = 0x55;
constexpr uint32_t comparison = 0x80;
} // namespace filter
namespace address {
constexpr uint32_t wrap = 1;
constexpr uint32_t clamp = 3;
constexpr uint32_t mirror_once = 5;
} // namespace address

struct SamplerDesc {
    uint32_t Filter = filter::min_mag_mip_linear;
    uint32_t AddressU = address::clamp;
    uint32_t AddressV = address::clamp;
    uint32_t AddressW = address::clamp;
    float MipLODBias = 0.0f;
    uint32_t MaxAnisotropy = 1;
    uint32_t ComparisonFunc = comparison::never;
    float BorderColor[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    float MinLOD = -3.402823466e38f;
    float MaxLOD = 3.402823466e38f;
};

// One output of a stream-output declaration; a null semantic name leaves a gap of
// ComponentCount components in the slot.
struct SoDeclarationEntry {
    uint32_t Stream = 0;
    const char* SemanticName = nullptr;
    uint32_t SemanticIndex = 0;
    uint8_t StartComponent = 0;
    uint8_t ComponentCount = 0;
    uint8_t OutputSlot = 0;
};

// D3D11_SO_NO_RASTERIZED_STREAM.
constexpr uint32_t so_no_rasterized_stream = 0xFFFFFFFFu;

// D3D11_VIEWPORT, in pixels of the bound targets; depths within 0 to 1.
struct Viewport {
    float TopLeftX = 0.0f;
    float TopLeftY = 0.0f;
    float Width = 0.0f;
    float Height = 0.0f;
    float MinDepth = 0.0f;
    float MaxDepth = 1.0f;
};

// D3D11_RECT (a scissor rectangle): right and bottom are exclusive.
struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// How many viewports and scissor rectangles, render targets, unordered-access views of the
// output merger and of the compute stage, and stream-output buffers one call may set.
constexpr uint32_t max_viewports = 16;
constexpr uint32_t max_render_targets = 8;
constexpr uint32_t max_unordered_access_views = 8;
constexpr uint32_t max_stream_output_buffers = 4;
// An initial count that keeps a view's hidden counter as it is.
constexpr uint32_t keep_initial_count = 0xFFFFFFFFu;

struct QueryDesc {
    QueryType Query = QueryType::event;
    uint32_t MiscFlags = 0;
};

struct Rational {
    uint32_t Numerator = 0;
    uint32_t Denominator = 0;
};

// DXGI_MODE_DESC; scanline ordering and scaling are always "unspecified" here.
struct ModeDesc {
    uint32_t Width = 0;
    uint32_t Height = 0;
    Rational RefreshRate;
    d3d11::Format Format = Format::unknown;
};

// OutputWindow is a window of the window layer (a window::WindowHandle).
struct SwapChainDesc {
    ModeDesc BufferDesc;
    d3d11::SampleDesc SampleDesc;
    uint32_t BufferUsage = 0;
    uint32_t BufferCount = 0;
    uint64_t OutputWindow = 0;
    bool Windowed = true;
    d3d11::SwapEffect SwapEffect = SwapEffect::discard;
    uint32_t Flags = 0;
};

struct AdapterDesc {
    char Description[128] = {}; // UTF-8
    uint32_t VendorId = 0;
    uint32_t DeviceId = 0;
    uint32_t SubSysId = 0;
    uint32_t Revision = 0;
    uint64_t DedicatedVideoMemory = 0;
    uint64_t DedicatedSystemMemory = 0;
    uint64_t SharedSystemMemory = 0;
};

struct OutputDesc {
    char DeviceName[32] = {};           // UTF-8
    int32_t DesktopCoordinates[4] = {}; // left, top, right, bottom
    bool AttachedToDesktop = true;
};

} // namespace korvalin::d3d11
