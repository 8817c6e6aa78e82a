// The OpenGL terminal renderer: draws one picture with a single draw call of coloured and
// textured triangles built by buildFrame(). It owns the shader program (GLSL compiled at run
// time), the vertex buffer, the atlas texture and the glyph atlas. Must be used with the
// widget's GL context current.
#pragma once

#include "ui/terminal/frame_builder.hpp"
#include "ui/terminal/glyph_atlas.hpp"

#include <QOpenGLBuffer>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLTexture>
#include <QOpenGLVertexArrayObject>

#include <memory>

namespace velkor::ui::terminal {

class OpenGLTerminalRenderer : protected QOpenGLFunctions {
public:
    // Nothing when the shader does not compile or link.
    static std::unique_ptr<OpenGLTerminalRenderer> create(std::shared_ptr<GlyphAtlas> atlas);
    ~OpenGLTerminalRenderer();

    GlyphAtlas& atlas() { return *atlas_; }
    struct Result {
        std::size_t vertexCount = 0;
        TerminalViewportInfo viewport;
    };
    // Draws into the bound framebuffer of W x H pixels (blending on, nothing cleared).
    Result render(const TerminalSnapshot& snapshot, std::int64_t scrollOffset, int W, int H);

private:
    explicit OpenGLTerminalRenderer(std::shared_ptr<GlyphAtlas> atlas) : atlas_(std::move(atlas)) {}
    bool init();
    void uploadAtlas();

    std::shared_ptr<GlyphAtlas> atlas_;
    QOpenGLShaderProgram program_;
    QOpenGLBuffer vbo_{QOpenGLBuffer::VertexBuffer};
    QOpenGLVertexArrayObject vao_;
    GLuint texture_ = 0;
};

}  // namespace velkor::ui::terminal
