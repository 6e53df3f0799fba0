import { STAGES } from '../params/table.js';
export default STAGES.map((stage, order) => ({ id: `stage-${stage.kind}`, group: 'stages', order, title: stage.title, create() { return {}; } }));
