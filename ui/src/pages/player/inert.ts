// The props that make a closed overlay inert: out of the tab order and of the
// accessibility tree while it stays mounted for its closing animation. React
// 18 passes "inert" through as a plain attribute (its types do not list it yet).
export const inertWhile = (on: boolean) => (on ? ({ inert: "" } as object) : {});
