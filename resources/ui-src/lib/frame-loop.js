/**
 * Runs `step(timeStamp)` on every animation frame until the returned function
 * is called.
 */
export function startFrameLoop(step) {
    let handle = 0;
    let running = true;
    const frame = (time) => {
        if (!running) return;
        step(time);
        handle = requestAnimationFrame(frame);
    };
    handle = requestAnimationFrame(frame);
    return () => {
        running = false;
        cancelAnimationFrame(handle);
    };
}

/** The canvas's 2D context, with its buffer sized to CSS size x device pixel ratio. */
export function prepareCanvas(canvas, cssWidth, cssHeight, pixelRatio) {
    canvas.width = Math.round(cssWidth * pixelRatio);
    canvas.height = Math.round(cssHeight * pixelRatio);
    const context = canvas.getContext('2d');
    if (!context) throw new Error('Failed to get canvas context');
    context.lineWidth = pixelRatio;
    return context;
}

/** A vertical gradient over the whole buffer height, from [offset, colour] pairs. */
export function verticalGradient(context, height, stops) {
    const gradient = context.createLinearGradient(0, 0, 0, height);
    for (const [offset, colour] of stops) gradient.addColorStop(offset, colour);
    return gradient;
}
