// The tool group shared by the page's viewports: the primary mouse button runs the chosen tool (window/level
// by default), the middle button pans, the right button zooms and the wheel steps through the stack.
// Measurements stay on the image they were drawn on. The viewer loads this module (and with it the tools
// library) once its first image is painted.
import * as tools from "@cornerstonejs/tools";
import { getEnabledElementByIds } from "@cornerstonejs/core";

export * as cine from "./cine.js";

const {
  ToolGroupManager,
  Enums: { MouseBindings },
  WindowLevelTool,
  PanTool,
  ZoomTool,
  StackScrollTool,
  LengthTool,
  AngleTool,
  RectangleROITool,
} = tools;

// The tools the primary button can take, by the name the page uses.
export const primaryTools = {
  windowLevel: WindowLevelTool.toolName,
  pan: PanTool.toolName,
  zoom: ZoomTool.toolName,
  length: LengthTool.toolName,
  angle: AngleTool.toolName,
  rectangle: RectangleROITool.toolName,
};

const measurementTools = [LengthTool.toolName, AngleTool.toolName, RectangleROITool.toolName];

// Initialises the tools for the page. The tools learn of viewport elements as they are enabled; the elements
// enabled before the tools had loaded are handed over here (each { element, viewportId, renderingEngineId }).
export function initTools(enabledElements) {
  tools.init();
  for (const detail of enabledElements) tools.store.addEnabledElement({ detail });
}

// The events after which the measurements on an image have changed.
export const measurementEvents = [tools.Enums.Events.ANNOTATION_COMPLETED, tools.Enums.Events.ANNOTATION_MODIFIED,
  tools.Enums.Events.ANNOTATION_REMOVED];

// Creates the group once and adds the given viewports of the rendering engine to it.
export function createToolGroup(groupId, renderingEngineId, viewportIds) {
  for (const tool of [WindowLevelTool, PanTool, ZoomTool, StackScrollTool, LengthTool, AngleTool, RectangleROITool]) {
    tools.addTool(tool);
  }
  const group = ToolGroupManager.createToolGroup(groupId);
  for (const tool of [WindowLevelTool, PanTool, ZoomTool, StackScrollTool, LengthTool, AngleTool, RectangleROITool]) {
    group.addTool(tool.toolName);
  }
  for (const id of viewportIds) group.addViewport(id, renderingEngineId);
  group.setToolActive(PanTool.toolName, { bindings: [{ mouseButton: MouseBindings.Auxiliary }] });
  group.setToolActive(ZoomTool.toolName, { bindings: [{ mouseButton: MouseBindings.Secondary }] });
  group.setToolActive(StackScrollTool.toolName, { bindings: [{ mouseButton: MouseBindings.Wheel }] });
  for (const name of measurementTools) group.setToolPassive(name);
  return group;
}

// Gives the primary mouse button to one tool and takes it from every other: a tool keeps its other buttons
// (the middle button pans, the right one zooms), and a measurement tool that loses the button stays passive,
// so its drawings can still be edited. The tools' own setToolActive adds bindings to those a tool has, so
// the button is always taken away explicitly.
export function setPrimaryTool(group, name) {
  const toolName = primaryTools[name];
  cancelDrawing(group);
  for (const other of Object.values(primaryTools)) {
    const bindings = group.getToolOptions(other)?.bindings ?? [];
    if (other !== toolName && bindings.some((binding) => binding.mouseButton === MouseBindings.Primary)) {
      group.setToolPassive(other, { removeAllBindings: [{ mouseButton: MouseBindings.Primary }] });
    }
  }
  group.setToolActive(toolName, { bindings: [{ mouseButton: MouseBindings.Primary }] });
}

// The measurements drawn on one viewport's current image, as text lines.
export function measurementLines(viewport) {
  const lines = [];
  const annotations = tools.annotation.state.getAllAnnotations();
  const imageId = viewport.getCurrentImageId();
  for (const annotation of annotations) {
    const { metadata, data } = annotation;
    if (!measurementTools.includes(metadata.toolName)) continue;
    if (metadata.referencedImageId && metadata.referencedImageId !== imageId) continue;
    const stats = data.cachedStats ? Object.values(data.cachedStats)[0] : null;
    if (!stats) continue;
    if (metadata.toolName === LengthTool.toolName && Number.isFinite(stats.length)) {
      lines.push({ kind: "length", text: "Length " + stats.length.toFixed(1) + " " + (stats.unit || "mm"), value: stats.length });
    } else if (metadata.toolName === AngleTool.toolName && Number.isFinite(stats.angle)) {
      lines.push({ kind: "angle", text: "Angle " + stats.angle.toFixed(1) + "°", value: stats.angle });
    } else if (metadata.toolName === RectangleROITool.toolName && Number.isFinite(stats.mean)) {
      const unit = stats.modalityUnit ? " " + stats.modalityUnit : "";
      const fixed = (v) => (Number.isFinite(v) ? v.toFixed(1) : "?");
      lines.push({
        kind: "rectangle",
        text: "Rectangle: mean " + fixed(stats.mean) + unit + ", SD " + fixed(stats.stdDev) + unit +
          ", area " + fixed(stats.area) + " " + (stats.areaUnit || "mm²"),
        value: stats.mean,
      });
    }
  }
  return lines;
}

// Ends a measurement still being drawn (an angle waits for its third point) in every viewport of the group,
// dropping it. Left alone, the tool would keep the mouse: no other tool would act on the next drag.
function cancelDrawing(group) {
  for (const { viewportId, renderingEngineId } of group.getViewportsInfo()) {
    const element = getEnabledElementByIds(viewportId, renderingEngineId)?.viewport.element;
    if (element) tools.cancelActiveManipulations(element);
  }
}

// Removes every measurement, one still being drawn included.
export function clearMeasurements(group) {
  cancelDrawing(group);
  tools.annotation.state.removeAllAnnotations();
}
