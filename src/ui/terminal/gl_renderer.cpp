/*
 * Draws a terminal snapshot with OpenGL. create() compiles the shaders, allocates the buffers and
 * uploads the whole atlas once; after that, each render() builds the vertices, sends the atlas
 * rectangles that changed, and issues one draw call. The atlas object is the shared state:
 * building a frame may add glyphs to its CPU image, which must reach the texture before the draw
 * samples it.
 */
#include "ui/terminal/gl_renderer.hpp"

namespace velkor::ui::terminal {
namespace {

const char* kVertexShader = R"GLSL(
attribute vec2 a_pos;
attribute vec2 a_uv;
attribute vec4 a_color;
attribute float a_mode;
varying vec2 v_uv;
varying vec4 v_color;
varying float v_mode;
void main() {
    gl_Position = vec4(a_pos, 0.0, 1.0);
    v_uv = a_uv;
    v_color = a_color;
    v_mode = a_mode;
}
)GLSL";

// The three vertices of a triangle carry the same mode, so comparing with 0.5 tolerates
// interpolation error. The colour is not premultiplied; the blend function applies alpha.
const char* kFragmentShader = R"GLSL(
#ifdef GL_ES
precision mediump float;
#endif
uniform sampler2D u_atlas;
varying vec2 v_uv;
varying vec4 v_color;
varying float v_mode;
void main() {
    if (v_mode < 0.5) {
        gl_FragColor = v_color;
    } else {
        float coverage = texture2D(u_atlas, v_uv).r;
        gl_FragColor = vec4(v_color.rgb, v_color.a * coverage);
    }
}
)GLSL";

}  // namespace

OpenGLTerminalRenderer::~OpenGLTerminalRenderer() {
    // The name is 0 until init() has generated the texture, so an object whose shaders failed has
    // nothing to delete here.
    if (texture_) glDeleteTextures(1, &texture_);
}

std::unique_ptr<OpenGLTerminalRenderer> OpenGLTerminalRenderer::create(std::shared_ptr<GlyphAtlas> atlas) {
    std::unique_ptr<OpenGLTerminalRenderer> r(new OpenGLTerminalRenderer(std::move(atlas)));
    if (!r->init()) return nullptr;
    return r;
}

bool OpenGLTerminalRenderer::init() {
    initializeOpenGLFunctions();
    if (!program_.addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader)) return false;
    if (!program_.addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader)) return false;
    // Locations take effect at link time, so they are bound before link(); render() uses the same
    // numbers 0 to 3.
    program_.bindAttributeLocation("a_pos", 0);
    program_.bindAttributeLocation("a_uv", 1);
    program_.bindAttributeLocation("a_color", 2);
    program_.bindAttributeLocation("a_mode", 3);
    if (!program_.link()) return false;
    // The result is not checked because a context may lack vertex array objects; render() sets up
    // all attributes on each draw and does not depend on stored state.
    vao_.create();
    if (!vbo_.create()) return false;
    vbo_.setUsagePattern(QOpenGLBuffer::StreamDraw);
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    // The default minifying filter needs mipmaps, and without them the texture would be
    // incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Pixels are single bytes, so rows need not start on a multiple of four. The full upload can
    // read the image in one piece because a row of 2048 bytes needs no padding in QImage.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Single channel as luminance: its red component is the coverage in every GL profile we use.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, GlyphAtlas::kAtlasSize, GlyphAtlas::kAtlasSize, 0, GL_LUMINANCE,
                 GL_UNSIGNED_BYTE, atlas_->image().constBits());
    // The full image has just been sent, so rectangles pending until now need no second upload.
    atlas_->takeDirtyRects();
    return true;
}

void OpenGLTerminalRenderer::uploadAtlas() {
    auto rects = atlas_->takeDirtyRects();
    if (rects.empty()) return;
    glBindTexture(GL_TEXTURE_2D, texture_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const QImage& img = atlas_->image();
    for (const QRect& r : rects) {
        // One row at a time: the CPU copy's rows are bytesPerLine apart.
        for (int y = r.top(); y <= r.bottom(); ++y)
            glTexSubImage2D(GL_TEXTURE_2D, 0, r.left(), y, r.width(), 1, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                            img.constScanLine(y) + r.left());
    }
}

OpenGLTerminalRenderer::Result OpenGLTerminalRenderer::render(const TerminalSnapshot& snapshot, std::int64_t scrollOffset,
                                                              int W, int H) {
    // Runs before uploadAtlas() because it rasterises missing glyphs. It also runs for an empty
    // size, so that the skipped frame is traced, and no GL call follows in that case.
    FrameGeometry frame = buildFrame(snapshot, scrollOffset, static_cast<float>(W), static_cast<float>(H), *atlas_);
    if (W <= 0 || H <= 0) return {};
    uploadAtlas();
    Result result{frame.vertices.size(), frame.viewport};
    if (frame.vertices.empty()) return result;
    glViewport(0, 0, W, H);
    glEnable(GL_BLEND);
    // Alpha has its own factors so that drawing over an opaque pixel leaves it opaque: source
    // alpha 0.5 over 1 gives 0.5 + 0.5 = 1, where the colour factors would give 0.75.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glBlendEquation(GL_FUNC_ADD);
    // Overlap is decided by the order of the list, so depth must not reject later triangles.
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    program_.bind();
    QOpenGLVertexArrayObject::Binder binder(&vao_);
    vbo_.bind();
    vbo_.allocate(frame.vertices.data(), static_cast<int>(frame.vertices.size() * sizeof(TVertex)));
    const int stride = sizeof(TVertex);
    program_.enableAttributeArray(0);
    program_.enableAttributeArray(1);
    program_.enableAttributeArray(2);
    program_.enableAttributeArray(3);
    // Byte offsets follow TVertex: position at 0, atlas coordinates at 8, colour at 16, mode at
    // 32, with a stride of 36.
    program_.setAttributeBuffer(0, GL_FLOAT, 0, 2, stride);
    program_.setAttributeBuffer(1, GL_FLOAT, 2 * sizeof(float), 2, stride);
    program_.setAttributeBuffer(2, GL_FLOAT, 4 * sizeof(float), 4, stride);
    program_.setAttributeBuffer(3, GL_FLOAT, 8 * sizeof(float), 1, stride);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture_);
    program_.setUniformValue("u_atlas", 0);
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(frame.vertices.size()));
    program_.disableAttributeArray(0);
    program_.disableAttributeArray(1);
    program_.disableAttributeArray(2);
    program_.disableAttributeArray(3);
    vbo_.release();
    program_.release();
    return result;
}

}  // namespace velkor::ui::terminal
