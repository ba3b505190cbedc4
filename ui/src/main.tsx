import { createRoot } from "react-dom/client";
import { App } from "./view/App";
import "./index.css";

createRoot(document.getElementById("root")!).render(<App />);
