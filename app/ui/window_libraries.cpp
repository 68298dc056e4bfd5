/*
 * Opens GLFW, OpenGL and FreeType only on request, and defines under their usual names the
 * functions the window, the toolkit's GLFW backend, the watched screen's picture, the screenshots
 * and the toolkit's font builder call. Each definition comes from MARROWVANE_FORWARD and reaches
 * its library through one of three SharedLibrary objects. load_window is meant to succeed before
 * any glfw or gl call is made, and load_fonts before any FT_ call. A function of these libraries
 * with no forward line here gets no definition from this file, so a new call needs a line whose
 * signature matches the library's own header exactly.
 */
#include "app/ui/window_libraries.h"

// This has to come before the GL headers. With it, glext.h declares the newer entry points, such
// as glCreateShader, glAttachShader or glGenVertexArrays, as ordinary function prototypes rather
// than only as pointer typedefs. The forwarding definitions below then match a declaration, and
// the callers' uses of those names resolve to them.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <GLFW/glfw3.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H
#include FT_SYNTHESIS_H

#include "core/shared_library.h"

// GLFW's X11 accessor, declared as the window declares it: its own header brings in Xlib.
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);

namespace {

// Each object pairs a library's file name, pinned to its major version so that a library with a
// different major version is not taken for it, with the words that name the library in messages.
// Being in an unnamed namespace, these objects are reachable only from this file's load functions
// and forwards.
marrowvane_core::SharedLibrary g_glfw("libglfw.so.3", "the window library GLFW");
// Only the picture and screenshot calls listed below go through this object. It is opened by
// load_window together with GLFW, so both are loaded before the first window opens.
marrowvane_core::SharedLibrary g_gl("libGL.so.1", "the OpenGL library");
// Kept apart from the window pair so that load_fonts can open it on its own, when the fonts are
// built.
marrowvane_core::SharedLibrary g_freetype("libfreetype.so.6", "the font library FreeType");

}  // namespace

namespace marrowvane::ui::libraries {

// GLFW is tried first. When it fails, its Status is returned as it is and libGL.so.1 is not tried.
// For example, on a system that has libGL.so.1 but not libglfw.so.3, the caller sees only the GLFW
// failure.
marrowvane_core::Status load_window() {
  if (auto glfw = g_glfw.load(); !glfw) return glfw;
  // Reached only with GLFW loaded, so the result is OpenGL's. GLFW's load is not undone here when
  // OpenGL then fails.
  return g_gl.load();
}

// Independent of load_window: neither function calls the other. A caller that builds fonts must
// call this itself, and a failure here leaves the window libraries as they were.
marrowvane_core::Status load_fonts() { return g_freetype.load(); }

}  // namespace marrowvane::ui::libraries

// What the window and the toolkit's GLFW backend call.
MARROWVANE_FORWARD(g_glfw, GLFWcursor*, glfwCreateStandardCursor, (int shape), (shape))
MARROWVANE_FORWARD(g_glfw, GLFWwindow*, glfwCreateWindow, (int width, int height, const char* title, GLFWmonitor* monitor, GLFWwindow* share), (width, height, title, monitor, share))
MARROWVANE_FORWARD(g_glfw, void, glfwDestroyCursor, (GLFWcursor* cursor), (cursor))
MARROWVANE_FORWARD(g_glfw, void, glfwDestroyWindow, (GLFWwindow* window), (window))
MARROWVANE_FORWARD(g_glfw, void, glfwFocusWindow, (GLFWwindow* window), (window))
MARROWVANE_FORWARD(g_glfw, const char*, glfwGetClipboardString, (GLFWwindow* window), (window))
MARROWVANE_FORWARD(g_glfw, GLFWwindow*, glfwGetCurrentContext, (void), ())
MARROWVANE_FORWARD(g_glfw, void, glfwGetCursorPos, (GLFWwindow* window, double* xpos, double* ypos), (window, xpos, ypos))
MARROWVANE_FORWARD(g_glfw, void, glfwGetFramebufferSize, (GLFWwindow* window, int* width, int* height), (window, width, height))
MARROWVANE_FORWARD(g_glfw, int, glfwGetInputMode, (GLFWwindow* window, int mode), (window, mode))
MARROWVANE_FORWARD(g_glfw, const float*, glfwGetJoystickAxes, (int jid, int* count), (jid, count))
MARROWVANE_FORWARD(g_glfw, const unsigned char*, glfwGetJoystickButtons, (int jid, int* count), (jid, count))
MARROWVANE_FORWARD(g_glfw, void, glfwGetMonitorPos, (GLFWmonitor* monitor, int* xpos, int* ypos), (monitor, xpos, ypos))
MARROWVANE_FORWARD(g_glfw, GLFWmonitor**, glfwGetMonitors, (int* count), (count))
MARROWVANE_FORWARD(g_glfw, int, glfwGetMouseButton, (GLFWwindow* window, int button), (window, button))
MARROWVANE_FORWARD(g_glfw, GLFWmonitor*, glfwGetPrimaryMonitor, (void), ())
MARROWVANE_FORWARD(g_glfw, double, glfwGetTime, (void), ())
MARROWVANE_FORWARD(g_glfw, const GLFWvidmode*, glfwGetVideoMode, (GLFWmonitor* monitor), (monitor))
MARROWVANE_FORWARD(g_glfw, int, glfwGetWindowAttrib, (GLFWwindow* window, int attrib), (window, attrib))
MARROWVANE_FORWARD(g_glfw, GLFWmonitor*, glfwGetWindowMonitor, (GLFWwindow* window), (window))
MARROWVANE_FORWARD(g_glfw, void, glfwGetWindowPos, (GLFWwindow* window, int* xpos, int* ypos), (window, xpos, ypos))
MARROWVANE_FORWARD(g_glfw, void, glfwGetWindowSize, (GLFWwindow* window, int* width, int* height), (window, width, height))
MARROWVANE_FORWARD(g_glfw, void*, glfwGetWindowUserPointer, (GLFWwindow* window), (window))
MARROWVANE_FORWARD(g_glfw, void, glfwHideWindow, (GLFWwindow* window), (window))
MARROWVANE_FORWARD(g_glfw, void, glfwIconifyWindow, (GLFWwindow* window), (window))
MARROWVANE_FORWARD(g_glfw, int, glfwInit, (void), ())
MARROWVANE_FORWARD(g_glfw, void, glfwMakeContextCurrent, (GLFWwindow* window), (window))
MARROWVANE_FORWARD(g_glfw, void, glfwMaximizeWindow, (GLFWwindow* window), (window))
MARROWVANE_FORWARD(g_glfw, void, glfwPollEvents, (void), ())
MARROWVANE_FORWARD(g_glfw, void, glfwPostEmptyEvent, (void), ())
MARROWVANE_FORWARD(g_glfw, void, glfwRestoreWindow, (GLFWwindow* window), (window))
MARROWVANE_FORWARD(g_glfw, GLFWcharfun, glfwSetCharCallback, (GLFWwindow* window, GLFWcharfun callback), (window, callback))
MARROWVANE_FORWARD(g_glfw, void, glfwSetClipboardString, (GLFWwindow* window, const char* string), (window, string))
MARROWVANE_FORWARD(g_glfw, void, glfwSetCursor, (GLFWwindow* window, GLFWcursor* cursor), (window, cursor))
MARROWVANE_FORWARD(g_glfw, GLFWcursorenterfun, glfwSetCursorEnterCallback, (GLFWwindow* window, GLFWcursorenterfun callback), (window, callback))
MARROWVANE_FORWARD(g_glfw, void, glfwSetCursorPos, (GLFWwindow* window, double xpos, double ypos), (window, xpos, ypos))
MARROWVANE_FORWARD(g_glfw, GLFWcursorposfun, glfwSetCursorPosCallback, (GLFWwindow* window, GLFWcursorposfun callback), (window, callback))
MARROWVANE_FORWARD(g_glfw, GLFWdropfun, glfwSetDropCallback, (GLFWwindow* window, GLFWdropfun callback), (window, callback))
MARROWVANE_FORWARD(g_glfw, GLFWerrorfun, glfwSetErrorCallback, (GLFWerrorfun callback), (callback))
MARROWVANE_FORWARD(g_glfw, void, glfwSetInputMode, (GLFWwindow* window, int mode, int value), (window, mode, value))
MARROWVANE_FORWARD(g_glfw, GLFWkeyfun, glfwSetKeyCallback, (GLFWwindow* window, GLFWkeyfun callback), (window, callback))
MARROWVANE_FORWARD(g_glfw, GLFWmonitorfun, glfwSetMonitorCallback, (GLFWmonitorfun callback), (callback))
MARROWVANE_FORWARD(g_glfw, GLFWmousebuttonfun, glfwSetMouseButtonCallback, (GLFWwindow* window, GLFWmousebuttonfun callback), (window, callback))
MARROWVANE_FORWARD(g_glfw, GLFWscrollfun, glfwSetScrollCallback, (GLFWwindow* window, GLFWscrollfun callback), (window, callback))
MARROWVANE_FORWARD(g_glfw, GLFWwindowclosefun, glfwSetWindowCloseCallback, (GLFWwindow* window, GLFWwindowclosefun callback), (window, callback))
MARROWVANE_FORWARD(g_glfw, GLFWwindowfocusfun, glfwSetWindowFocusCallback, (GLFWwindow* window, GLFWwindowfocusfun callback), (window, callback))
MARROWVANE_FORWARD(g_glfw, void, glfwSetWindowIcon, (GLFWwindow* window, int count, const GLFWimage* images), (window, count, images))
MARROWVANE_FORWARD(g_glfw, GLFWwindowiconifyfun, glfwSetWindowIconifyCallback, (GLFWwindow* window, GLFWwindowiconifyfun callback), (window, callback))
MARROWVANE_FORWARD(g_glfw, void, glfwSetWindowMonitor, (GLFWwindow* window, GLFWmonitor* monitor, int xpos, int ypos, int width, int height, int refreshRate), (window, monitor, xpos, ypos, width, height, refreshRate))
MARROWVANE_FORWARD(g_glfw, void, glfwSetWindowPos, (GLFWwindow* window, int xpos, int ypos), (window, xpos, ypos))
MARROWVANE_FORWARD(g_glfw, GLFWwindowrefreshfun, glfwSetWindowRefreshCallback, (GLFWwindow* window, GLFWwindowrefreshfun callback), (window, callback))
MARROWVANE_FORWARD(g_glfw, void, glfwSetWindowShouldClose, (GLFWwindow* window, int value), (window, value))
MARROWVANE_FORWARD(g_glfw, void, glfwSetWindowSize, (GLFWwindow* window, int width, int height), (window, width, height))
MARROWVANE_FORWARD(g_glfw, GLFWwindowsizefun, glfwSetWindowSizeCallback, (GLFWwindow* window, GLFWwindowsizefun callback), (window, callback))
MARROWVANE_FORWARD(g_glfw, void, glfwSetWindowSizeLimits, (GLFWwindow* window, int minwidth, int minheight, int maxwidth, int maxheight), (window, minwidth, minheight, maxwidth, maxheight))
MARROWVANE_FORWARD(g_glfw, void, glfwSetWindowTitle, (GLFWwindow* window, const char* title), (window, title))
MARROWVANE_FORWARD(g_glfw, void, glfwSetWindowUserPointer, (GLFWwindow* window, void* pointer), (window, pointer))
MARROWVANE_FORWARD(g_glfw, void, glfwShowWindow, (GLFWwindow* window), (window))
MARROWVANE_FORWARD(g_glfw, void, glfwSwapBuffers, (GLFWwindow* window), (window))
MARROWVANE_FORWARD(g_glfw, void, glfwSwapInterval, (int interval), (interval))
MARROWVANE_FORWARD(g_glfw, void, glfwTerminate, (void), ())
MARROWVANE_FORWARD(g_glfw, void, glfwWaitEventsTimeout, (double timeout), (timeout))
MARROWVANE_FORWARD(g_glfw, void, glfwWindowHint, (int hint, int value), (hint, value))
MARROWVANE_FORWARD(g_glfw, void, glfwWindowHintString, (int hint, const char* value), (hint, value))
MARROWVANE_FORWARD(g_glfw, int, glfwWindowShouldClose, (GLFWwindow* window), (window))
MARROWVANE_FORWARD(g_glfw, unsigned long, glfwGetX11Window, (GLFWwindow* window), (window))

// What the watched screen's picture and the window's screenshots call; the toolkit's OpenGL backend
// opens the library by itself.
MARROWVANE_FORWARD(g_gl, void, glActiveTexture, (GLenum texture), (texture))
MARROWVANE_FORWARD(g_gl, void, glAttachShader, (GLuint program, GLuint shader), (program, shader))
MARROWVANE_FORWARD(g_gl, void, glBindTexture, (GLenum target, GLuint texture), (target, texture))
MARROWVANE_FORWARD(g_gl, void, glBindVertexArray, (GLuint array), (array))
MARROWVANE_FORWARD(g_gl, void, glClear, (GLbitfield mask), (mask))
MARROWVANE_FORWARD(g_gl, void, glClearColor, (GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha), (red, green, blue, alpha))
MARROWVANE_FORWARD(g_gl, void, glCompileShader, (GLuint shader), (shader))
MARROWVANE_FORWARD(g_gl, GLuint, glCreateProgram, (void), ())
MARROWVANE_FORWARD(g_gl, GLuint, glCreateShader, (GLenum type), (type))
MARROWVANE_FORWARD(g_gl, void, glDeleteProgram, (GLuint program), (program))
MARROWVANE_FORWARD(g_gl, void, glDeleteShader, (GLuint shader), (shader))
MARROWVANE_FORWARD(g_gl, void, glDeleteTextures, (GLsizei n, const GLuint *textures), (n, textures))
MARROWVANE_FORWARD(g_gl, void, glDeleteVertexArrays, (GLsizei n, const GLuint *arrays), (n, arrays))
MARROWVANE_FORWARD(g_gl, void, glDisable, (GLenum cap), (cap))
MARROWVANE_FORWARD(g_gl, void, glDrawArrays, (GLenum mode, GLint first, GLsizei count), (mode, first, count))
MARROWVANE_FORWARD(g_gl, void, glEnable, (GLenum cap), (cap))
MARROWVANE_FORWARD(g_gl, void, glFinish, (void), ())
MARROWVANE_FORWARD(g_gl, void, glGenTextures, (GLsizei n, GLuint *textures), (n, textures))
MARROWVANE_FORWARD(g_gl, void, glGenVertexArrays, (GLsizei n, GLuint *arrays), (n, arrays))
MARROWVANE_FORWARD(g_gl, GLenum, glGetError, (void), ())
MARROWVANE_FORWARD(g_gl, void, glGetFloatv, (GLenum pname, GLfloat *params), (pname, params))
MARROWVANE_FORWARD(g_gl, void, glGetProgramInfoLog, (GLuint program, GLsizei bufSize, GLsizei *length, GLchar *infoLog), (program, bufSize, length, infoLog))
MARROWVANE_FORWARD(g_gl, void, glGetProgramiv, (GLuint program, GLenum pname, GLint *params), (program, pname, params))
MARROWVANE_FORWARD(g_gl, void, glGetShaderInfoLog, (GLuint shader, GLsizei bufSize, GLsizei *length, GLchar *infoLog), (shader, bufSize, length, infoLog))
MARROWVANE_FORWARD(g_gl, void, glGetShaderiv, (GLuint shader, GLenum pname, GLint *params), (shader, pname, params))
MARROWVANE_FORWARD(g_gl, const GLubyte *, glGetString, (GLenum name), (name))
MARROWVANE_FORWARD(g_gl, GLint, glGetUniformLocation, (GLuint program, const GLchar *name), (program, name))
MARROWVANE_FORWARD(g_gl, void, glLinkProgram, (GLuint program), (program))
MARROWVANE_FORWARD(g_gl, void, glPixelStorei, (GLenum pname, GLint param), (pname, param))
MARROWVANE_FORWARD(g_gl, void, glReadBuffer, (GLenum mode), (mode))
MARROWVANE_FORWARD(g_gl, void, glReadPixels, (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type, GLvoid *pixels), (x, y, width, height, format, type, pixels))
MARROWVANE_FORWARD(g_gl, void, glScissor, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))
MARROWVANE_FORWARD(g_gl, void, glShaderSource, (GLuint shader, GLsizei count, const GLchar *const*string, const GLint *length), (shader, count, string, length))
MARROWVANE_FORWARD(g_gl, void, glTexImage2D, (GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height, GLint border, GLenum format, GLenum type, const GLvoid *pixels), (target, level, internalFormat, width, height, border, format, type, pixels))
MARROWVANE_FORWARD(g_gl, void, glTexParameteri, (GLenum target, GLenum pname, GLint param), (target, pname, param))
MARROWVANE_FORWARD(g_gl, void, glTexSubImage2D, (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height, GLenum format, GLenum type, const GLvoid *pixels), (target, level, xoffset, yoffset, width, height, format, type, pixels))
MARROWVANE_FORWARD(g_gl, void, glUniform1i, (GLint location, GLint v0), (location, v0))
MARROWVANE_FORWARD(g_gl, void, glUniform2i, (GLint location, GLint v0, GLint v1), (location, v0, v1))
MARROWVANE_FORWARD(g_gl, void, glUseProgram, (GLuint program), (program))
MARROWVANE_FORWARD(g_gl, void, glViewport, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))

// What the toolkit's FreeType font builder calls.
MARROWVANE_FORWARD(g_freetype, void, FT_Add_Default_Modules, (FT_Library library), (library))
MARROWVANE_FORWARD(g_freetype, FT_Error, FT_Done_Face, (FT_Face face), (face))
MARROWVANE_FORWARD(g_freetype, FT_Error, FT_Done_Library, (FT_Library library), (library))
MARROWVANE_FORWARD(g_freetype, FT_UInt, FT_Get_Char_Index, (FT_Face face, FT_ULong charcode), (face, charcode))
MARROWVANE_FORWARD(g_freetype, void, FT_GlyphSlot_Embolden, (FT_GlyphSlot slot), (slot))
MARROWVANE_FORWARD(g_freetype, void, FT_GlyphSlot_Oblique, (FT_GlyphSlot slot), (slot))
MARROWVANE_FORWARD(g_freetype, FT_Error, FT_Load_Glyph, (FT_Face face, FT_UInt glyph_index, FT_Int32 load_flags), (face, glyph_index, load_flags))
MARROWVANE_FORWARD(g_freetype, FT_Error, FT_New_Library, (FT_Memory memory, FT_Library *alibrary), (memory, alibrary))
MARROWVANE_FORWARD(g_freetype, FT_Error, FT_New_Memory_Face, (FT_Library library, const FT_Byte* file_base, FT_Long file_size, FT_Long face_index, FT_Face *aface), (library, file_base, file_size, face_index, aface))
MARROWVANE_FORWARD(g_freetype, FT_Error, FT_Render_Glyph, (FT_GlyphSlot slot, FT_Render_Mode render_mode), (slot, render_mode))
MARROWVANE_FORWARD(g_freetype, FT_Error, FT_Request_Size, (FT_Face face, FT_Size_Request req), (face, req))
MARROWVANE_FORWARD(g_freetype, FT_Error, FT_Select_Charmap, (FT_Face face, FT_Encoding encoding), (face, encoding))
