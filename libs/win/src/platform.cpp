// Placeholder translation unit until the first platform module lands.
namespace quillmar::win {}
